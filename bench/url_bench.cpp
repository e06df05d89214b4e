// Service URL parsing: URLs per second over 10,000 varied service URLs, and on the texts that
// are valid RFC 3986 URIs, our time against Boost.URL's parse_uri measured in the same run.
// Boost.URL is compiled into this program from its own sources (its header-only form), so the
// comparison needs no extra link settings.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/url.hpp"

namespace tw = tidewing;

namespace {

// Deterministic, varied service URLs: credentials, IPv4/IPv6/named hosts, ports, paths of
// several depths, percent-escapes, prefixed query keys, general options; about one in five
// texts breaks RFC 3986 (blanks, backslashes, braces, raw non-ASCII, bad escapes).
std::vector<std::string> make_urls(std::size_t count) {
  static const char* kSchemas[] = {"slack",   "json",   "jsons",   "mailto", "mailtos", "tgram",
                                   "discord", "ntfy",   "ntfys",   "pover",  "xml",     "mmosts",
                                   "gotify",  "rocket", "matrixs", "https",  "sns",     "twilio"};
  static const char* kHosts[] = {"example.com",   "hooks.example.org", "10.0.0.7",
                                 "[::1]",         "my_host.local",     "T1ABCDEF",
                                 "localhost",     "192.168.1.20",      "api.push.example.net",
                                 "[2001:db8::42]"};
  static const char* kSegments[] = {
      "B2", "C3xyz",     "channel", "%23general", "room%3Aid", "a.b", "token-1234567890abcdef",
      "v1", "%E2%9C%93", "~user"};
  static const char* kKeys[] = {"format",   "overflow", "verify", "tz",       "retry",  "to",
                                "+X-Token", "-name",    ":key",   "priority", "avatar", "footer"};
  static const char* kValues[] = {
      "markdown", "split", "no", "Europe%2FBerlin", "3", "%2B15551234567", "yes", "42", "a%20b",
      "",         "+1",    "x-y"};
  static const char* kBroken[] = {" spaced path", "back\\slash",  "{brace}",
                                  "caf\xc3\xa9",  "bad%zzescape", "pipe|char"};
  std::mt19937 rng(20240601);
  const auto pick = [&](const auto& array) {
    return array[rng() % (sizeof(array) / sizeof(array[0]))];
  };
  std::vector<std::string> urls;
  urls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string u = pick(kSchemas);
    u += "://";
    switch (rng() % 4) {
      case 0:
        u += "user";
        u += std::to_string(rng() % 100);
        u += ":p%40ss";
        u += std::to_string(rng() % 1000);
        u += "@";
        break;
      case 1:
        u += "botname@";
        break;
      default:
        break;
    }
    u += pick(kHosts);
    if (rng() % 3 == 0) {
      u += ":";
      u += std::to_string(1 + rng() % 65535);
    }
    const unsigned depth = rng() % 5;
    for (unsigned d = 0; d < depth; ++d) {
      u += "/";
      u += pick(kSegments);
    }
    if (rng() % 5 == 0) {
      u += "/";
      u += pick(kBroken);
    }
    if (rng() % 4 == 0) u += "/";
    const unsigned pairs = rng() % 6;
    for (unsigned p = 0; p < pairs; ++p) {
      u += p == 0 ? "?" : "&";
      u += pick(kKeys);
      u += "=";
      u += pick(kValues);
    }
    urls.push_back(std::move(u));
  }
  return urls;
}

const std::vector<std::string>& all_urls() {
  static const std::vector<std::string> urls = make_urls(10'000);
  return urls;
}

const std::vector<std::string>& rfc3986_urls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    for (const auto& u : all_urls())
      if (boost::urls::parse_uri(u)) out.push_back(u);
    return out;
  }();
  return urls;
}

void BM_ParseServiceUrls(benchmark::State& state) {
  const auto& urls = all_urls();
  const tw::ParseOptions options{.lowercase_keys = true};
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto url = tw::parse_url(u, options);
      parsed += url.has_value();
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * urls.size()));
  state.counters["urls"] = double(urls.size());
  state.counters["parsed_share"] = double(parsed) / double(state.iterations() * urls.size());
}
BENCHMARK(BM_ParseServiceUrls)->Unit(benchmark::kMillisecond);

// This thread's CPU time: the ratio below stays meaningful on a loaded machine.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Both parsers over the same RFC 3986 texts inside one loop, so that the ratio compares
// measurements of the same run and the same machine state.
void BM_Rfc3986SubsetVersusBoost(benchmark::State& state) {
  const auto& urls = rfc3986_urls();
  double ours = 0, boost_time = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (const auto& u : urls) {
      auto url = tw::parse_url(u, {.lowercase_keys = true});
      benchmark::DoNotOptimize(url);
    }
    const double t1 = thread_cpu_seconds();
    for (const auto& u : urls) {
      auto view = boost::urls::parse_uri(u);
      benchmark::DoNotOptimize(view);
    }
    const double t2 = thread_cpu_seconds();
    ours += t1 - t0;
    boost_time += t2 - t1;
  }
  const double n = double(state.iterations() * urls.size());
  state.SetItemsProcessed(std::int64_t(n));
  state.counters["subset_urls"] = double(urls.size());
  state.counters["ours_ns_per_url"] = ours * 1e9 / n;
  state.counters["boost_ns_per_url"] = boost_time * 1e9 / n;
  state.counters["ratio_ours_to_boost"] = ours / boost_time;
}
BENCHMARK(BM_Rfc3986SubsetVersusBoost)->Unit(benchmark::kMillisecond);

}  // namespace

#include "core/target.hpp"

namespace {

// The whole road from URL text to Target: no service kind is built into the registry yet, so
// the benchmark registers its schemas at run time and every URL becomes a custom instance
// (schema lookup, parse, options, tags, identity).
void BM_ServiceUrlsToTargets(benchmark::State& state) {
  const auto& urls = all_urls();
  std::vector<std::string> schemes = {
      "slack", "json", "jsons",  "mailto", "mailtos", "tgram",   "discord", "ntfy", "ntfys",
      "pover", "xml",  "mmosts", "gotify", "rocket",  "matrixs", "https",   "sns",  "twilio"};
  const tw::CustomServices custom = {
      {tw::make_service_details({.id = "bench", .name = "Bench", .schemes = schemes}),
       std::make_shared<const tw::CustomNotify>()}};
  std::size_t built = 0;
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto target = tw::parse_service_url(u, custom);
      built += target.has_value();
      benchmark::DoNotOptimize(target);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * urls.size()));
  state.counters["built_share"] = double(built) / double(state.iterations() * urls.size());
}
BENCHMARK(BM_ServiceUrlsToTargets)->Unit(benchmark::kMillisecond);

}  // namespace
