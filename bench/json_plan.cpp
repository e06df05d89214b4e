// One JSON webhook notification through the notifier and engine on the recording platform:
// preparation, plan and request building, and the engine's bookkeeping, with no I/O. The
// yardstick the plan-building figures of other service kinds are compared with.
#include <benchmark/benchmark.h>

#include <string>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

void BM_JsonWebhookNotification(benchmark::State& state) {
  auto platform = tw::test::RecordingPlatform::make();
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, "json://hookuser:Pa55word@example.com/hook?:extra=1")) {
    state.SkipWithError("the json target did not parse");
    return;
  }
  const auto notification = tw::test::text_notification(
      std::string(static_cast<std::size_t>(state.range(0)), 'x'), "Benchmark title");
  for (auto _ : state) {
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    if (results.size() != 1 || !results[0].delivered()) {
      state.SkipWithError("the notification was not delivered");
      return;
    }
    benchmark::DoNotOptimize(results);
    platform->requests.clear();
    platform->file_ops.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonWebhookNotification)->Arg(64)->Arg(16 * 1024);

}  // namespace
