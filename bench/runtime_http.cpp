// The HTTP client against a loopback nginx `return 200` location (URL in TIDEWING_BENCH_URL;
// bench/runtime_http.sh starts nginx and compares with wrk): sequential keep-alive requests on
// one connection, and 32 requests at a time from one client.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/runtime/platform.hpp"

namespace tw = tidewing;
namespace rt = tidewing::runtime;

namespace {

std::string url() {
  const char* u = std::getenv("TIDEWING_BENCH_URL");
  return u ? u : "http://127.0.0.1:8080/ok";
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_SequentialKeepAlive(benchmark::State& state) {
  rt::Runtime runtime(1);
  rt::AsyncPlatform platform(runtime);
  const auto req = tw::new_request(tw::HttpMethod::Get, url());
  for (auto _ : state) {
    auto r = runtime.run_blocking(platform.send_http_request(req));
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SequentialKeepAlive)->UseRealTime()->MinTime(3.0);

tw::Task<int> batch(rt::AsyncPlatform& platform, const tw::OutgoingRequest& req, int n) {
  std::vector<tw::Task<tw::Result<tw::HttpResponse>>> sends;
  sends.reserve(n);
  for (int i = 0; i < n; ++i) sends.push_back(platform.send_http_request(req));
  auto results = co_await tw::when_all(std::move(sends));
  int ok = 0;
  for (auto& r : results) ok += r && r->status == 200;
  co_return ok;
}

void BM_Concurrent32(benchmark::State& state) {
  rt::Runtime runtime(1);
  rt::AsyncPlatform platform(runtime);
  const auto req = tw::new_request(tw::HttpMethod::Get, url());
  for (auto _ : state) {
    if (runtime.run_blocking(batch(platform, req, 32)) != 32) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 32);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Concurrent32)->UseRealTime()->MinTime(3.0);

}  // namespace
