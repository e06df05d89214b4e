// RingCentral over the real HTTP client: one login and one notification to 1,000 targets,
// forwarded to a loopback HTTPS nginx, against curl sending the same 1,000 JSON POST requests
// over one connection (a `curl -K` configuration) to the same sink in the same run. The
// counter "ratio" is our wall time over curl's; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/forwarding_platform.hpp"
#include "support/peers.hpp"

namespace tw = tidewing;

namespace {

constexpr int kTargets = 1000;
constexpr const char* kLocations =
    "    location /restapi/oauth/token { default_type application/json;\n"
    "      return 200 '{\"access_token\":\"AT-1\",\"expires_in\":3600}'; }\n"
    "    location / { default_type application/json; return 200 '{}'; }";

std::string target_path() {
  std::string out;
  for (int i = 0; i < kTargets; ++i) out += "/1555" + std::to_string(1000000 + i);
  return out;
}

// The same requests as the service sends, one per target, in one curl invocation.
// `next` starts a new set of options, so every request names the CA again.
std::string curl_config(const std::string& origin, const std::string& ca_cert) {
  std::string out;
  for (int i = 0; i < kTargets; ++i) {
    out += "url = \"" + origin + "/restapi/v1.0/account/~/extension/~/sms\"\n";
    out += "cacert = \"" + ca_cert + "\"\n";
    out += "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer AT-1\"\n";
    out += "header = \"Accept: application/json\"\n";
    out +=
        "data = "
        "\"{\\\"from\\\":{\\\"phoneNumber\\\":\\\"+15551234567\\\"},\\\"text\\\":\\\"hello\\\","
        "\\\"to\\\":[{\\\"phoneNumber\\\":\\\"+1555" +
        std::to_string(1000000 + i) + "\\\"}]}\"\n";
    out += "output = \"/dev/null\"\n";
    if (i + 1 < kTargets) out += "next\n";
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RingCentralThousandTargets(benchmark::State& state) {
  tw::test::TestCa* ca = tw::test::test_ca();
  tw::test::ForwardingHarness h(kLocations);
  if (!ca || !h.sink.ready()) {
    state.SkipWithError("needs openssl and nginx");
    return;
  }
  const std::string config_path = ca->dir + "/ringcentral-curl.conf";
  std::ofstream(config_path) << curl_config(h.sink.origin(), ca->ca_cert);
  const std::string curl = "curl -sS -K " + config_path;
  const std::string url = "ringc://15551234567:pass@client/secret" + target_path();
  double ours = 0, theirs = 0;
  h.add(url);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = h.run_text("hello");
    const double elapsed = seconds_since(start);
    if (results.size() != 1 || !results[0].delivered()) {
      state.SkipWithError("the notification was not delivered");
      return;
    }
    // The teardown revokes the token, so that every round logs in once.
    (void)h.runtime.run_blocking(
        tw::run_teardown(h.notifier.targets.at(0), h.notifier.asset, h.platform));
    const auto curl_start = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    theirs += seconds_since(curl_start);
    ours += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["ours_ms"] = ours * 1000 / state.iterations();
  state.counters["curl_ms"] = theirs * 1000 / state.iterations();
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_RingCentralThousandTargets)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
