// A Jira "new" notification to 5,000 responders in batches of 50 (100 requests), planned and
// run through the notifier and engine on the recording platform, every create answered with a
// request id: the cost of the alert sender's bookkeeping with no I/O. Goal: under 20 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

void BM_JiraNewWithFiveThousandResponders(benchmark::State& state) {
  auto platform = tw::test::RecordingPlatform::make();
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  std::string url = "jira://Ap1key";
  for (int i = 0; i < 5000; ++i) url += fmt::format("/%23team{}", i);
  url += "?action=new&batch=yes&entity=bench";
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("the jira target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification("disk full on db1", "Disk full");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i)
      platform->respond(202, fmt::format(R"({{"requestId":"r{}"}})", i));
    state.ResumeTiming();
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered() || platform->requests.size() != 100) {
      state.SkipWithError("the notification was not delivered in 100 requests");
      return;
    }
    benchmark::DoNotOptimize(results);
    state.PauseTiming();
    platform->requests.clear();
    platform->file_ops.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JiraNewWithFiveThousandResponders)->Unit(benchmark::kMillisecond);

}  // namespace
