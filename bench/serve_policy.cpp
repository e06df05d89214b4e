// The server's address rules: text checks of 10,000 varied URLs against 20 rules (goal: at
// least 200,000 checks per second on one core), and the `internal` rule on IP literals, which
// judges the address itself and looks nothing up.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "http/request_url.hpp"
#include "serve/filters.hpp"

namespace sv = tidewing::app::serve;

namespace {

std::vector<tidewing::RequestUrl> urls() {
  std::vector<tidewing::RequestUrl> out;
  const char* hosts[] = {"cdn.example.com", "files.example.org", "127.0.0.1",      "10.1.2.3",
                         "img.host-{}.net", "localhost",         "[2001:db8::{}]", "0x7f.1"};
  for (int i = 0; i < 10000; ++i) {
    const std::string host = fmt::format(fmt::runtime(hosts[i % 8]), i % 97);
    auto parsed = tidewing::parse_request_url(fmt::format("{}://{}:{}/path/{}/file{}.png?x={}",
                                                          i % 3 ? "https" : "http", host,
                                                          8000 + i % 50, i % 13, i, i));
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

const char* kRules =
    "127.0.* localhost* 10.* 192.168.* *.internal.example metadata.google.internal "
    "169.254.* https://blocked.example/* files.example.org/private *.corp "
    "h?st.test fd00:* *.lan *.local 0.0.0.0 http://*:8080/admin internal.test "
    "intranet.* https://*.svc/* *.home.arpa";

void BM_TextRules(benchmark::State& state) {
  const auto list = urls();
  const sv::ServerFetchPolicy policy(sv::split_url_rules("*"), sv::split_url_rules(kRules));
  std::size_t i = 0, allowed = 0;
  for (auto _ : state) {
    allowed += policy.url_allowed(list[i]) ? 1 : 0;
    if (++i == list.size()) i = 0;
  }
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRules);

void BM_InternalRuleOnLiterals(benchmark::State& state) {
  const sv::ServerFetchPolicy policy(sv::split_url_rules("*"), sv::split_url_rules("internal"));
  const auto url = *tidewing::parse_request_url("http://10.1.2.3/");
  const tidewing::IpAddress addresses[] = {*tidewing::parse_ip_literal("10.1.2.3"),
                                           *tidewing::parse_ip_literal("93.184.216.34"),
                                           *tidewing::parse_ip_literal("fd00::1")};
  std::size_t i = 0, allowed = 0;
  for (auto _ : state) {
    allowed += policy.address_allowed(url, addresses[i++ % 3]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternalRuleOnLiterals);

}  // namespace
