// The single-request chat services on the recording platform: one delivered request with a
// 1,000-character body each, beside the JSON webhook in the same run (goal: each at most 1.5
// times the webhook); and Revolt with 100 channels whose canned answers never spend the rate
// budget, its planning and bookkeeping per channel (the 3 s throttle sleeps on the platform's
// virtual clock, so it costs nothing).
#include <benchmark/benchmark.h>

#include <string>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

void deliver(benchmark::State& state, const std::string& url, std::uint16_t status = 200,
             std::string reply = "{}", tw::HeaderList headers = {}) {
  auto platform = tw::test::RecordingPlatform::make();
  platform->set_fallback([=](const tw::OutgoingRequest&) {
    return tw::Result<tw::HttpResponse>(tw::test::http_response(status, reply, headers));
  });
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification(std::string(1000, 'x'), "Benchmark title");
  std::size_t requests = 0;
  for (auto _ : state) {
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered()) {
      state.SkipWithError("not delivered");
      return;
    }
    requests = platform->requests.size();
    platform->requests.clear();
    platform->sleeps.clear();
  }
  state.counters["requests"] = static_cast<double>(requests);
}

const std::string kWebexHook = "wxteams://" + std::string(80, 'a');

void BM_Chat(benchmark::State& state, const char* url) { deliver(state, url); }
BENCHMARK_CAPTURE(BM_Chat, json, "json://127.0.0.1:8080/hook");
BENCHMARK_CAPTURE(BM_Chat, stackfield, "stackfield://ABCDEF01-2345-6789-abcd-ef0123456789");
BENCHMARK_CAPTURE(BM_Chat, flock, "flock://abcdefgh-1234-ijklmnopqr");
BENCHMARK_CAPTURE(BM_Chat, ryver, "ryver://myorg/ABCDEFGHIJ12345");
BENCHMARK_CAPTURE(BM_Chat, googlechat, "gchat://ws1/KEY/TOKEN/thread");
BENCHMARK_CAPTURE(BM_Chat, zoom, "zoom://hook_1/token");
BENCHMARK_CAPTURE(BM_Chat, zulip, "zulip://bot@myorg/abcdefghijklmnopqrstuvwxyz012345/dev");
BENCHMARK_CAPTURE(BM_Chat, synology, "synology://user:pw@127.0.0.1:5000/token");
BENCHMARK_CAPTURE(BM_Chat, nextcloudtalk_user, "nctalk://user:pw@127.0.0.1/room");
BENCHMARK_CAPTURE(BM_Chat, nextcloudtalk_bot, "nctalk://127.0.0.1/room?secret=s3cret");
BENCHMARK_CAPTURE(BM_Chat, webex_bot, "webex://token/room");
BENCHMARK_CAPTURE(BM_Chat, humhub, "humhub://token@127.0.0.1/7");
BENCHMARK_CAPTURE(BM_Chat, revolt, "revolt://token/chan");

void BM_ChatWebexWebhook(benchmark::State& state) { deliver(state, kWebexHook); }
BENCHMARK(BM_ChatWebexWebhook);

// 100 channels; divide the time by 100 for the cost per channel.
void BM_Revolt100Channels(benchmark::State& state) {
  std::string url = "revolt://token";
  for (int i = 0; i < 100; ++i) url += fmt::format("/chan{:03}", i);
  deliver(state, url, 200, "{}",
          {{"X-RateLimit-Remaining", "10"}, {"X-RateLimit-Reset-After", "1000"}});
}
BENCHMARK(BM_Revolt100Channels)->Unit(benchmark::kMicrosecond);

}  // namespace
