// The self-hosted push kinds on the recording platform: one delivered request with a
// 1,000-character body for ntfy, Gotify and Pinglet beside the JSON webhook in the same run
// (goal: each at most 1.5 times the webhook), and Nextcloud with one cached group of 5,000 and
// of 50,000 members, from the plan to the last recipient request (goal: 50,000 at most 12
// times 5,000).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

void run_kind(benchmark::State& state, const char* url) {
  auto platform = tw::test::RecordingPlatform::make();
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification(std::string(1000, 'x'), "Benchmark title");
  for (auto _ : state) {
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered()) {
      state.SkipWithError("the notification was not delivered");
      return;
    }
    platform->requests.clear();
    platform->file_ops.clear();
  }
}

void BM_Json(benchmark::State& state) {
  run_kind(state, "json://hookuser:Pa55word@example.com/hook");
}
void BM_Ntfy(benchmark::State& state) {
  run_kind(state, "ntfy://user:pw@example.com/topic1?tags=a,b&priority=high");
}
void BM_Gotify(benchmark::State& state) {
  run_kind(state, "gotify://example.com/tok?priority=high");
}
void BM_Pinglet(benchmark::State& state) {
  run_kind(state, "pinglet://key@example.com/team/ops?:b=1&+d=2");
}
BENCHMARK(BM_Json);
BENCHMARK(BM_Ntfy);
BENCHMARK(BM_Gotify);
BENCHMARK(BM_Pinglet);

void BM_NextcloudCachedGroup(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  nlohmann::json users = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) users.push_back("user" + std::to_string(i));
  const std::string answer = nlohmann::json{{"ocs", {{"data", {{"users", users}}}}}}.dump();
  auto platform = tw::test::RecordingPlatform::make();
  platform->set_fallback([&](const tw::OutgoingRequest& request) -> tw::Result<tw::HttpResponse> {
    return tw::test::http_response(
        200, request.url.find("/cloud/groups/") != std::string::npos ? answer : "");
  });
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, "ncloud://admin:pw@example.com/%23staff")) {
    state.SkipWithError("the target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification("body", "title");
  tw::run_sync(tw::run_notify_async(notifier, notification));  // fills the member cache
  for (auto _ : state) {
    platform->requests.clear();
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (platform->requests.size() != count) {
      state.SkipWithError("the member cache was not used");
      return;
    }
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_NextcloudCachedGroup)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
