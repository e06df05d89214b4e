// SMS targets: reading a `to` value of many phone numbers, comma-separated as users paste
// them, into the checked targets of a service URL (the phone-list splitting plus one number
// check per item), at 1,000 and 4,000 numbers (the largest SMS batch).
#include <benchmark/benchmark.h>

#include <string>

#include "core/url.hpp"
#include "services/sms/ringcentral.hpp"

namespace tw = tidewing;

namespace {

std::string url_with_numbers(int count) {
  std::string url = "ringc://15551234567:pass@client/secret?to=";
  for (int i = 0; i < count; ++i) {
    if (i) url += "%2C";
    url += "%2B1555";
    url += std::to_string(1000000 + i);
  }
  return url;
}

void BM_ToValueIntoTargets(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto parsed = tw::parse_url(url_with_numbers(count));
  if (!parsed) {
    state.SkipWithError("URL does not parse");
    return;
  }
  for (auto _ : state) {
    auto service = tw::services::parse_ringcentral_url(*parsed);
    if (!service || service->targets.size() != static_cast<std::size_t>(count)) {
      const std::string why = service ? "targets: " + std::to_string(service->targets.size())
                                      : service.error().display();
      state.SkipWithError(why.c_str());
      return;
    }
    benchmark::DoNotOptimize(service);
  }
  state.counters["numbers"] = count;
}
BENCHMARK(BM_ToValueIntoTargets)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
