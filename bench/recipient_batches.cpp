// Recipient batches from the plan to the last request body: OneSignal with player ids in batch
// mode and Knock with recipients, 10,000 and 100,000 of each, beside nlohmann::json::dump of
// the same recipient arrays in the same run (goals: at most 3 times the dump at 10,000, and
// 100,000 at most 12 times 10,000; bench/recipient_batches.sh prints both).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/env.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/store.hpp"
#include "core/url.hpp"

namespace tw = tidewing;

namespace {

std::vector<std::string> ids(const char* prefix, std::int64_t count) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(fmt::format("{}{:07}", prefix, i));
  return out;
}

std::unique_ptr<tw::NotifyService> service_of(const std::string& url) {
  const auto parsed = tw::parse_url(url);
  if (!parsed) return nullptr;
  const auto* details = tw::static_service_for_schema(parsed->schema);
  if (!details) return nullptr;
  auto built = details->constructor(*parsed);
  return built ? std::move(*built) : nullptr;
}

// The bytes of every request body of a plan (a list of labelled requests).
std::size_t body_bytes(const tw::PlanStep& plan) {
  std::size_t bytes = 0;
  const auto* all = plan.as<tw::plan::All>();
  if (!all) return 0;
  for (const auto& step : all->steps) {
    const auto* labelled = step.as<tw::plan::Labelled>();
    const auto* request =
        labelled ? labelled->inner->as<tw::plan::Request>() : step.as<tw::plan::Request>();
    if (request) bytes += request->prepared.request.body_view().size();
  }
  return bytes;
}

void plan_bodies(benchmark::State& state, const std::string& url) {
  const auto service = service_of(url);
  if (!service) return state.SkipWithError("the URL did not parse");
  const tw::Asset asset = tw::default_asset();
  const tw::SendContext context{.asset = asset,
                                .store = tw::open_store(std::nullopt, "bench"),
                                .delivery_memory = nullptr,
                                .loaded_files = {},
                                .fetches = {},
                                .env = tw::system_env()};
  tw::PreparedMessage message;
  message.body = "a notification body of ordinary length";
  message.title = "title";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto plan = service->build_plan(message, context);
    bytes = body_bytes(plan);
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("no request bodies");
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

std::string path_of(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "/" + item;
  return out;
}

void BM_OneSignalBatchPlan(benchmark::State& state) {
  plan_bodies(state,
              "onesignal://app1@key1" + path_of(ids("p", state.range(0))) + "?batch=yes&image=no");
}
void BM_KnockBatchPlan(benchmark::State& state) {
  plan_bodies(state, "knock://sk_key/flow" + path_of(ids("u", state.range(0))));
}
// The same recipient arrays written by nlohmann::json::dump, in the same batches.
void BM_JsonDumpOfArrays(benchmark::State& state) {
  const auto items = ids("p", state.range(0));
  const std::size_t batch = static_cast<std::size_t>(state.range(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (std::size_t first = 0; first < items.size(); first += batch) {
      nlohmann::json array(std::vector<std::string>(
          items.begin() + first, items.begin() + std::min(items.size(), first + batch)));
      bytes += array.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OneSignalBatchPlan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnockBatchPlan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDumpOfArrays)
    ->Args({10000, 2000})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
