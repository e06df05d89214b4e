// The single-token push kinds on the recording platform: one delivered request with a
// 1,000-character body for a JSON-body kind (Pushplus), a form-body kind (Prowl) and a
// query-string kind (Join) beside the JSON webhook in the same run (goal: each at most 1.5
// times the webhook; bench/token_push_plan.sh prints the ratios).
#include <benchmark/benchmark.h>

#include <string>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

void run_kind(benchmark::State& state, const std::string& url) {
  auto platform = tw::test::RecordingPlatform::make();
  // Every kind's own success answer: Pushplus wants its code, the others any 200.
  platform->set_fallback([](const tw::OutgoingRequest&) -> tw::Result<tw::HttpResponse> {
    return tw::test::http_response(200, R"({"code":200})");
  });
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification(std::string(1000, 'x'), "Benchmark title");
  for (auto _ : state) {
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered() || platform->requests.size() != 1) {
      state.SkipWithError("the notification was not delivered in one request");
      return;
    }
    platform->requests.clear();
    platform->file_ops.clear();
  }
}

void BM_Json(benchmark::State& state) {
  run_kind(state, "json://hookuser:Pa55word@example.com/hook");
}
void BM_Pushplus(benchmark::State& state) { run_kind(state, "pushplus://" + std::string(32, 't')); }
void BM_Prowl(benchmark::State& state) {
  run_kind(state, "prowl://" + std::string(40, 'k') + "?priority=high");
}
void BM_Join(benchmark::State& state) {
  run_kind(state, "join://" + std::string(32, 'j') + "/" + std::string(32, 'd'));
}
BENCHMARK(BM_Json);
BENCHMARK(BM_Pushplus);
BENCHMARK(BM_Prowl);
BENCHMARK(BM_Join);

}  // namespace
