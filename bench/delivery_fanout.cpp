// One notification to many targets of a small JSON-posting service, through the real notifier,
// engine and HTTP client. The endpoint comes from TIDEWING_BENCH_URL (a loopback nginx
// location answering 200, started by bench/delivery_fanout.sh), the number of targets from
// TIDEWING_BENCH_TARGETS (default 10000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/notifier.hpp"
#include "http/response.hpp"
#include "http/runtime/platform.hpp"

namespace tw = tidewing;

namespace {

std::string endpoint() {
  const char* url = std::getenv("TIDEWING_BENCH_URL");
  return url ? url : "http://127.0.0.1:8080/";
}

tw::CustomRegistration poster(std::string url) {
  tw::ServiceDetailsSpec spec;
  spec.id = "benchpost";
  spec.name = "Bench Post";
  spec.schemes = {"benchpost"};
  auto details = tw::make_service_details(std::move(spec));
  auto handler = [url](const tw::PreparedMessage& message, const tw::CustomService& service,
                       const tw::SendContext&) {
    nlohmann::json body = {{"text", message.body}, {"to", service.url().host}};
    auto request = tw::json_value_body(tw::new_request(tw::HttpMethod::Post, url), body);
    return tw::PlanStep::request(std::move(request), [](tw::Result<tw::HttpResponse> sent) {
      return tw::step_from_result(tw::check_success(sent));
    });
  };
  return {details, std::make_shared<const tw::CustomNotify>(tw::CustomNotify{handler})};
}

void BM_NotifyManyTargets(benchmark::State& state) {
  const char* count_text = std::getenv("TIDEWING_BENCH_TARGETS");
  const std::size_t count = count_text ? std::strtoul(count_text, nullptr, 10) : 10000;
  tw::runtime::Runtime runtime(2);
  auto platform = tw::runtime::new_platform(runtime);
  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto notifier = tw::notifier_new(platform);
    notifier.asset.storage_mode = tw::StoreMode::Memory;
    notifier.custom.push_back(poster(endpoint()));
    for (std::size_t i = 0; i < count; ++i)
      if (!tw::add_target_url(notifier, fmt::format("benchpost://t{}/", i)))
        state.SkipWithError("bad URL");
    tw::Notification note;
    note.body = "disk full on db-1";
    state.ResumeTiming();
    auto results = runtime.run_blocking(tw::run_notify_async(notifier, note));
    state.PauseTiming();
    delivered = 0;
    for (const auto& r : results) delivered += r.delivered();
    notifier.closed = true;
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["targets"] = static_cast<double>(count);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_NotifyManyTargets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
