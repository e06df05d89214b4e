// SMS gateways in batch mode: constructing a service from a URL of 4,000 numbers and planning
// one notification (BulkSMS, SMS Manager, BulkVS, each with its own batch size), and the
// Burst SMS form body of 500 numbers and a 160-character message encoded 10,000 times
// (bench/sms_gateway_bench.sh compares that with Python's urllib.parse.urlencode).
#include <benchmark/benchmark.h>

#include <string>

#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"
#include "http/request.hpp"

namespace tw = tidewing;

namespace {

std::string numbers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "/1555" + std::to_string(1000000 + i);
  return out;
}

void plan_batch(benchmark::State& state, const std::string& url) {
  const auto parsed = tw::parse_url(url);
  const tw::ServiceDetails* details =
      parsed ? tw::static_service_for_schema(parsed->schema) : nullptr;
  if (!details) {
    state.SkipWithError("no such kind");
    return;
  }
  tw::Asset asset;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  tw::PreparedMessage message;
  message.body = std::string(160, 'm');
  std::size_t requests = 0;
  for (auto _ : state) {
    auto service = details->constructor(*parsed);
    if (!service) {
      state.SkipWithError("URL refused");
      return;
    }
    auto plan = (*service)->build_plan(message, context);
    requests = plan.as<tw::plan::All>() ? plan.as<tw::plan::All>()->steps.size() : 0;
    benchmark::DoNotOptimize(plan);
  }
  state.counters["requests"] = static_cast<double>(requests);
}

void BM_BulkSmsBatchPlan(benchmark::State& state) {
  plan_batch(state, "bulksms://id:secret@15552000000" + numbers(3999) + "?batch=yes");
}
void BM_SmsManagerBatchPlan(benchmark::State& state) {
  plan_batch(state, "smsmgr://key@15552000000" + numbers(3999) + "?batch=yes");
}
void BM_BulkVsBatchPlan(benchmark::State& state) {
  plan_batch(state, "bulkvs://user:pass@15552000000" + numbers(4000) + "?batch=yes");
}
BENCHMARK(BM_BulkSmsBatchPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmsManagerBatchPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkVsBatchPlan)->Unit(benchmark::kMillisecond);

// The pairs of one Burst SMS batch request.
tw::HeaderList burst_pairs() {
  std::string to;
  for (int i = 0; i < 500; ++i) {
    if (i) to += ",";
    to += "1555" + std::to_string(1000000 + i);
  }
  return {{"countrycode", "au"},
          {"message", std::string(150, 'x') + " & more?!"},
          {"from", "Alerts"},
          {"to", to}};
}

void BM_BurstSmsFormEncode10000(benchmark::State& state) {
  const auto pairs = burst_pairs();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < 10000; ++i) {
      auto body = tw::encode_form_pairs(pairs);
      bytes += body.size();
      benchmark::DoNotOptimize(body);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BurstSmsFormEncode10000)->Unit(benchmark::kMillisecond);

}  // namespace
