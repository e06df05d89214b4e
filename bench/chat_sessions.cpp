// The chat kinds with logins, lookups and uploads on the recording platform. One delivered
// request with a 4,000-character body for Mattermost, Rocket.Chat, Kook and Twist beside the
// JSON webhook in the same run (goal: each at most 2 times the webhook); and Twist with 50
// channel names against a scripted 500-entry channel list: the first piece (login, list,
// resolution, posts) and a second one, which makes no request before its posts.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/notifier.hpp"
#include "services/chat/twist.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;
using nlohmann::json;

namespace {

const std::string kTwistApi(tw::services::kTwistApiBase);

// Answers a Twist login with a session and every other call with an empty object.
void twist_answers(tw::test::RecordingPlatform& platform, std::string channel_list = "[]") {
  platform.set_fallback([list = std::move(channel_list)](
                            const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
    if (r.url == kTwistApi + "users/login")
      return tw::test::http_response(200, R"({"token":"tok","default_workspace":1})");
    if (r.url == kTwistApi + "channels/get") return tw::test::http_response(200, list);
    return tw::test::http_response(200, "{}");
  });
}

void run_kind(benchmark::State& state, const char* url, bool twist = false) {
  auto platform = tw::test::RecordingPlatform::make();
  if (twist) twist_answers(*platform);
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification(std::string(4000, 'x'), "Benchmark title");
  // Twist logs in once per run of its service object: the first notification opens the session.
  if (twist) (void)tw::run_sync(tw::run_notify_async(notifier, notification));
  for (auto _ : state) {
    platform->requests.clear();
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered() || platform->requests.size() != 1) {
      state.SkipWithError("the notification was not delivered in one request");
      return;
    }
    platform->file_ops.clear();
  }
}

void BM_Json(benchmark::State& state) {
  run_kind(state, "json://hookuser:Pa55word@example.com/hook");
}
void BM_MattermostWebhook(benchmark::State& state) {
  run_kind(state, "mmosts://example.com/hook-key?botname=ci");
}
void BM_MattermostBot(benchmark::State& state) {
  run_kind(state, "mmosts://example.com/bot-tok?mode=bot&to=chan1");
}
void BM_RocketChatToken(benchmark::State& state) {
  run_kind(state, "rockets://uid:0123456789abcdefghij0123456789abcdef@example.com/%23general");
}
void BM_Kook(benchmark::State& state) { run_kind(state, "kook://bot-token/100"); }
void BM_Twist(benchmark::State& state) { run_kind(state, "twist://pw:me@example.com/123", true); }
BENCHMARK(BM_Json);
BENCHMARK(BM_MattermostWebhook);
BENCHMARK(BM_MattermostBot);
BENCHMARK(BM_RocketChatToken);
BENCHMARK(BM_Kook);
BENCHMARK(BM_Twist);

struct TwistNames {
  std::string url = "twist://pw:me@example.com";
  std::string list;
  TwistNames() {
    json channels = json::array();
    for (int i = 0; i < 500; ++i)
      channels.push_back({{"name", "Channel-" + std::to_string(i)}, {"id", 1000 + i}});
    list = channels.dump();
    for (int i = 0; i < 500; i += 10) url += "/channel-" + std::to_string(i);
  }
};

std::optional<tw::AsyncTidewing> twist_notifier(
    benchmark::State& state, const std::shared_ptr<tw::test::RecordingPlatform>& platform,
    const std::string& url) {
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the target did not parse");
    return std::nullopt;
  }
  return notifier;
}

void BM_TwistFirstPiece(benchmark::State& state) {
  const TwistNames names;
  const auto notification = tw::test::text_notification("body", "title");
  for (auto _ : state) {
    auto platform = tw::test::RecordingPlatform::make();
    twist_answers(*platform, names.list);
    auto notifier = twist_notifier(state, platform, names.url);
    if (!notifier) return;
    auto results = tw::run_sync(tw::run_notify_async(*notifier, notification));
    if (!results[0].delivered() || platform->requests.size() != 52) {
      state.SkipWithError("expected a login, one list and 50 posts");
      return;
    }
  }
}
BENCHMARK(BM_TwistFirstPiece)->Unit(benchmark::kMillisecond);

void BM_TwistSecondPiece(benchmark::State& state) {
  const TwistNames names;
  const auto notification = tw::test::text_notification("body", "title");
  auto platform = tw::test::RecordingPlatform::make();
  twist_answers(*platform, names.list);
  auto notifier = twist_notifier(state, platform, names.url);
  if (!notifier) return;
  (void)tw::run_sync(tw::run_notify_async(*notifier, notification));
  for (auto _ : state) {
    platform->requests.clear();
    auto results = tw::run_sync(tw::run_notify_async(*notifier, notification));
    if (!results[0].delivered() || platform->requests.size() != 50 ||
        platform->requests.front().url() != kTwistApi + "threads/add") {
      state.SkipWithError("the second piece made a request before its posts");
      return;
    }
  }
}
BENCHMARK(BM_TwistSecondPiece)->Unit(benchmark::kMillisecond);

}  // namespace
