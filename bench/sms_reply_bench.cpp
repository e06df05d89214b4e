// Mobile Message in batch mode with 10,000 targets: building the one request and turning a
// 10,000-result reply into 10,000 labelled outcomes (bench/sms_reply_bench.sh compares that
// with Python's json.dumps of the same request object plus json.loads of the same reply).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "services/sms/mobilemessage.hpp"

namespace tw = tidewing;

namespace {

constexpr int kTargets = 10000;

std::string reply_text() {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < kTargets; ++i)
    results.push_back({{"message_id", "m" + std::to_string(i)},
                       {"status", "success"},
                       {"to", "614" + std::to_string(10000000 + i)}});
  return nlohmann::json{{"status", "complete"}, {"results", results}}.dump();
}

void BM_MobileMessageTenThousand(benchmark::State& state) {
  tw::services::MobileMessage service;
  service.user = "user";
  service.password = "pass";
  service.source = "Alerts";
  for (int i = 0; i < kTargets; ++i)
    service.targets.push_back("614" + std::to_string(10000000 + i));
  tw::Asset asset;
  asset.app_id = "Tidewing";
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  tw::PreparedMessage message;
  message.body = std::string(160, 'm');
  tw::HttpResponse reply;
  reply.status = 200;
  reply.body = reply_text();
  std::size_t outcomes = 0;
  for (auto _ : state) {
    auto plan = service.build_plan(message, context);
    auto& chunk = plan.as<tw::plan::All>()->steps.at(0);
    auto request = chunk.as<tw::plan::Deferred>()->next();
    auto& prepared = request.as<tw::plan::Request>()->prepared;
    benchmark::DoNotOptimize(prepared.request.body);
    state.PauseTiming();
    tw::HttpResponse answer = reply;  // the client hands the handler its own response
    state.ResumeTiming();
    auto result = prepared.handler(std::move(answer));
    outcomes = result.as<tw::plan::All>()->steps.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["outcomes"] = static_cast<double>(outcomes);
}
BENCHMARK(BM_MobileMessageTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
