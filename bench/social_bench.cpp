// Social services: one OAuth 1.0a signature of a URL with ten query pairs (bench/social_bench.sh
// sets it against python3-oauthlib signing the same request; goal: at most 0.05 of its time),
// and a Twitter direct-message notification to 1,000 uncached names with four images on the
// recording platform, from the plan to the last message (10 lookups, 4 uploads, 4,000
// messages; goal: under 50 ms), with the peak RSS of the process; Mastodon's status text
// (mention and hashtag scans, tag suffix) of Markdown bodies of 1 MiB and 8 MiB full of
// mentions and hashtags (goal: 8 MiB at most 10 times 1 MiB, every item found).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "services/social/mastodon.hpp"
#include "services/social/oauth1.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;

namespace {

constexpr const char* kSignedUrl =
    "https://api.twitter.com/2/users/by?usernames=alice,bob&user.fields=id,name&expansions=pinned"
    "&tweet.fields=created_at&max_results=100&a=1&b=x%20y&c=%7E&d=&pagination_token=abc";

void BM_OAuth1Sign10Pairs(benchmark::State& state) {
  const tw::services::OAuth1Keys keys{"xvz1evFS4wEEPTGEFPHBog",
                                      "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                                      "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                                      "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
  const auto env = tw::system_env();
  for (auto _ : state) {
    auto request = tw::services::sign_oauth1_request(
        tw::new_request(tw::HttpMethod::Get, kSignedUrl), keys, *env);
    benchmark::DoNotOptimize(request.headers);
  }
}
BENCHMARK(BM_OAuth1Sign10Pairs);

tw::test::RecordingPlatform::Responder twitter_api() {
  auto uploads = std::make_shared<int>(0);
  return [uploads](const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
    if (r.url.find("/2/media/upload") != std::string::npos)
      return tw::test::http_response(200,
                                     R"({"data":{"id":")" + std::to_string(++*uploads) + "\"}}");
    const auto q = r.url.find("?usernames=");
    if (q == std::string::npos) return tw::test::http_response(201, R"({"data":{}})");
    nlohmann::json data = nlohmann::json::array();
    std::string_view names = std::string_view(r.url).substr(q + 11);
    while (!names.empty()) {
      const auto comma = names.find(',');
      const std::string name(names.substr(0, comma));
      data.push_back({{"username", name}, {"id", "1" + name.substr(1)}});
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
    return tw::test::http_response(200, nlohmann::json{{"data", data}}.dump());
  };
}

void BM_TwitterDm1000Names4Images(benchmark::State& state) {
  std::string to;
  for (int i = 0; i < 1000; ++i)
    to += (i ? "," : "") + std::string("u") + std::to_string(100000 + i);
  const std::string url = "twitter://ck/cs/ak/as?to=" + to;
  tw::Notification notification = tw::test::text_notification("Nightly report");
  for (int i = 0; i < 4; ++i)
    notification.attachments.push_back(tw::attachment_from_parts(
        "chart" + std::to_string(i) + ".png", "image/png", std::string(20000, 'p')));
  std::size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto platform = tw::test::RecordingPlatform::make();
    platform->set_fallback(twitter_api());
    tw::AsyncTidewing notifier = tw::notifier_new(platform);
    notifier.asset.storage_mode = tw::StoreMode::Memory;
    if (!tw::add_target_url(notifier, url)) {
      state.SkipWithError("the target did not parse");
      return;
    }
    state.ResumeTiming();
    auto results = tw::run_sync(tw::run_notify_async(notifier, notification));
    state.PauseTiming();
    if (results.size() != 1 || !results[0].delivered()) {
      state.SkipWithError("the notification was not delivered");
      return;
    }
    sent = platform->requests.size();
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["requests"] = static_cast<double>(sent);  // 10 + 4 + 4,000
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TwitterDm1000Names4Images)->Unit(benchmark::kMillisecond);

void BM_MastodonStatusText(benchmark::State& state) {
  const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
  std::string body;
  std::size_t items = 0;
  for (std::size_t i = 0; body.size() < target; ++i) {
    body += fmt::format(
        "Line {} for @user{} and @ops{}@example.org about #topic{} and #café{}, see (#tag{}).\n", i,
        i, i % 97, i, i % 89, i);
    items += 5;
  }
  auto parsed = tw::parse_url("mastodon://tok@127.0.0.1/@alice/%23News?ping=%23extra");
  auto service = tw::services::mastodon_details.constructor(*parsed);
  const auto& config = *dynamic_cast<tw::services::Mastodon&>(**service).config;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string text =
        tw::services::mastodon_status_text(config, body, tw::BodyFormat::Markdown, {});
    benchmark::DoNotOptimize(text.data());
    found =
        tw::services::mastodon_mentions(body).size() + tw::services::mastodon_hashtags(body).size();
  }
  if (found != items) state.SkipWithError("not every mention and hashtag was found");
  state.counters["items"] = static_cast<double>(found);
}
BENCHMARK(BM_MastodonStatusText)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
