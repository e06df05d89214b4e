// Mastodon on the recording platform: URL forms, the status and its tag suffix, direct
// messages with the account lookup, uploads and batches, the rate-limit wait, the text
// scanners, and one notification from the command line to a loopback sink.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/civil.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "services/social/mastodon.hpp"
#include "support/http_sink.hpp"
#include "support/notify_harness.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "tools.hpp"

namespace mastodon_test {

namespace tw = tidewing;
namespace ts = tidewing::services;
namespace tt = tidewing::test;
using nlohmann::json;

namespace {

using social_test::errors_of;

struct Harness : tt::NotifyHarness {
  explicit Harness(std::string_view url) {
    platform->set_fallback([uploads = std::make_shared<int>(0)](
                               const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
      if (r.url.ends_with("/api/v1/media"))
        return tt::http_response(200, json{{"id", std::to_string(++*uploads)}}.dump());
      if (r.url.ends_with("/verify_credentials"))
        return tt::http_response(200, R"({"username":"me","id":"9"})");
      return tt::http_response(200, R"({"id":"100"})");
    });
    add(url);
  }
  std::vector<json> statuses() const {
    std::vector<json> out;
    for (const auto& r : platform->requests)
      if (r.url().ends_with("/api/v1/statuses")) out.push_back(r.json());
    return out;
  }
  std::size_t count(std::string_view suffix) const {
    std::size_t n = 0;
    for (const auto& r : platform->requests) n += r.url().ends_with(suffix);
    return n;
  }
};

tw::Notification with_files(std::string body, const std::vector<std::string>& mimes) {
  tw::Notification n = tt::text_notification(std::move(body));
  for (std::size_t i = 0; i < mimes.size(); ++i)
    n.attachments.push_back(tw::attachment_from_parts("f" + std::to_string(i + 1), mimes[i],
                                                      "D" + std::to_string(i + 1)));
  return n;
}

TEST(Mastodon, UrlFormsAndTheStatus) {
  struct Case {
    std::string url;
    std::string body;
    json status;  // the status body, or the configuration error as a string
  };
  const Case cases[] = {
      {"toot://tok@127.0.0.1",
       "hi",
       {{"status", "hi"}, {"sensitive", false}, {"visibility", "public"}}},
      {"mastodon://tok@127.0.0.1", "hi", {{"status", "hi"}, {"sensitive", false}}},
      {"mastodon://tok@127.0.0.1?visibility=un",
       "hi",
       {{"status", "hi"}, {"sensitive", false}, {"visibility", "unlisted"}}},
      {"mastodon://tok@127.0.0.1?visibility=p",
       "hi",
       {{"status", "hi"}, {"sensitive", false}, {"visibility", "private"}}},
      {"toots://tok@127.0.0.1?visibility=pu&spoiler=cw&language=de&sensitive=yes",
       "hi",
       {{"status", "hi"},
        {"sensitive", true},
        {"visibility", "public"},
        {"spoiler_text", "cw"},
        {"language", "de"}}},
      {"mastodon://tok@127.0.0.1/@alice/bob@otherhost/%23News",
       "hello",
       {{"status", "hello @alice @bob@otherhost #News"}, {"sensitive", false}}},
      {"mastodon://tok@127.0.0.1/%23News",
       "about #news today",
       {{"status", "about #news today"}, {"sensitive", false}}},
      {"mastodon://tok@127.0.0.1/%23News/%23news?ping=@carol,%23News,%23x1,junk",
       "hi",
       {{"status", "hi #News @carol #x1"}, {"sensitive", false}}},
      {"mastodon://127.0.0.1?token=qtok&to=@dave",
       "hi",
       {{"status", "hi @dave"}, {"sensitive", false}}},
      {"mastodon://tok@127.0.0.1?visibility=x", "",
       "Mastodon: the Mastodon visibility specified is invalid"},
      {"mastodon://tok@127.0.0.1/%23%23x", "", "Mastodon: no Mastodon targets to notify"},
      {"mastodon://tok@127.0.0.1/%23123", "", "Mastodon: no Mastodon targets to notify"},
      {"mastodon://127.0.0.1", "", "Mastodon: an invalid Mastodon Access Token was specified"},
      {"mastodon://user:pass@127.0.0.1", "",
       "Mastodon: an invalid Mastodon Access Token was specified"},
  };
  for (const auto& c : cases) {
    tt::NotifyHarness probe;
    const auto added = tw::add_target_url(probe.notifier, c.url);
    if (!added) {
      EXPECT_EQ(json(added.error().display()), c.status) << c.url;
      continue;
    }
    Harness h(c.url);
    const auto results = h.run_text(c.body);
    ASSERT_TRUE(results.at(0).delivered()) << c.url << ": " << errors_of(results);
    ASSERT_EQ(h.platform->requests.size(), 1u) << c.url;
    EXPECT_EQ(h.platform->requests[0].json(), c.status) << c.url;
  }
  Harness h("mastodons://Tok3n@127.0.0.1:8443");
  h.run_text("hi");
  const auto& r = h.platform->requests.at(0);
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://127.0.0.1:8443/api/v1/statuses");
  EXPECT_EQ(r.header("Authorization"), "Bearer Tok3n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), h.notifier.asset.app_id);
  EXPECT_NE(h.notifier.targets.at(0).service->debug().find("token: \"***\""), std::string::npos);
}

TEST(Mastodon, DirectMessagesLookUpTheAccountOnce) {
  Harness h("mastodon://tok@127.0.0.1?visibility=direct");
  ASSERT_TRUE(h.run_text("one").at(0).delivered());
  ASSERT_TRUE(h.run_text("two @me").at(0).delivered());
  EXPECT_EQ(h.count("/api/v1/accounts/verify_credentials"), 1u);
  const auto& lookup = h.platform->requests.at(0);
  EXPECT_EQ(lookup.method(), tw::HttpMethod::Get);
  EXPECT_EQ(lookup.body(), "null");
  EXPECT_EQ(lookup.header("Content-Type"), "application/json");
  EXPECT_EQ(
      h.statuses(),
      (std::vector<json>{{{"status", "@me one"}, {"sensitive", false}, {"visibility", "direct"}},
                         {{"status", "two @me"}, {"sensitive", false}, {"visibility", "direct"}}}));

  Harness targets("mastodon://tok@127.0.0.1/@alice/@alice/@bob?visibility=direct");
  targets.run_text("hi @bob");
  EXPECT_EQ(targets.count("/verify_credentials"), 0u);
  EXPECT_EQ(targets.statuses().at(0)["status"], "@alice hi @bob");

  Harness broken("mastodon://tok@127.0.0.1?visibility=direct");
  broken.platform->respond(200, R"({"id":"9"})");
  EXPECT_EQ(errors_of(broken.run_text("x")),
            "account lookup: service error: could not look up the Mastodon account");
  EXPECT_EQ(broken.platform->requests.size(), 1u);
}

TEST(Mastodon, UploadsAndBatches) {
  struct Case {
    const char* name;
    std::string query, body;
    std::vector<std::string> mimes;
    std::vector<json> statuses;  // status text, media_ids and (when not the base) sensitive/key
  };
  const auto st = [](std::string text, std::vector<std::string> ids, bool sensitive = false) {
    return json{{"status", text}, {"sensitive", sensitive}, {"media_ids", ids}};
  };
  const std::string png = "image/png";
  const Case cases[] = {
      {"five PNGs",
       "",
       "B",
       {png, png, png, png, png},
       {st("B", {"1", "2", "3", "4"}), st("2/2", {"5"})}},
      {"video closes a batch",
       "",
       "B",
       {png, "video/mp4", "image/jpeg"},
       {st("B", {"1", "2"}), st("2/2", {"3"})}},
      {"batch off, sensitive, keyed",
       "?batch=no&sensitive=yes&key=abc",
       "B",
       {png, png, "image/jpg"},
       {st("B", {"1"}, true), st("2/3", {"2"}), st("3/3", {"3"})}},
      {"empty body", "", "", {"audio/ogg"}, {st("1/1", {"1"})}},
      {"PDF not uploaded",
       "",
       "B",
       {"application/pdf"},
       {json{{"status", "B"}, {"sensitive", false}}}},
  };
  for (const auto& c : cases) {
    Harness h("mastodon://tok@127.0.0.1" + c.query);
    const auto results = h.run(with_files(c.body, c.mimes));
    ASSERT_TRUE(results.at(0).delivered()) << c.name << ": " << errors_of(results);
    auto statuses = h.statuses();
    std::vector<std::optional<std::string>> body_keys, header_keys;
    for (auto& s : statuses) {
      body_keys.push_back(s.contains("Idempotency-Key")
                              ? std::optional(s["Idempotency-Key"].get<std::string>())
                              : std::nullopt);
      s.erase("Idempotency-Key");
    }
    for (const auto& r : h.platform->requests)
      if (r.url().ends_with("/api/v1/statuses")) header_keys.push_back(r.header("Idempotency-Key"));
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(header_keys, body_keys) << c.name;
    if (c.query.find("key=abc") != std::string::npos) {
      EXPECT_EQ(body_keys,
                (std::vector<std::optional<std::string>>{"abc", "abc-part1", "abc-part2"}));
    }
  }

  Harness h("mastodon://tok@127.0.0.1");
  h.run(with_files("B", {"image/png"}));
  const auto& up = h.platform->requests.at(0);
  EXPECT_EQ(up.url(), "http://127.0.0.1/api/v1/media");
  EXPECT_EQ(up.header("Authorization"), "Bearer tok");
  EXPECT_EQ(up.header("Content-Type").value_or("").size(),
            std::string("multipart/form-data; boundary=").size() + 16);
  EXPECT_EQ(social_test::email_parts(up), (json{{"description", nullptr, nullptr, "f1"},
                                                {"file", "f1", "application/octet-stream", "D1"}}));

  Harness failing("mastodon://tok@127.0.0.1");
  failing.platform->respond(500, "disk full");
  EXPECT_EQ(errors_of(failing.run(with_files("B", {"image/png", "image/png"}))),
            "upload: HTTP 500: disk full");
  EXPECT_EQ(failing.platform->requests.size(), 1u);

  Harness no_id("mastodon://tok@127.0.0.1");
  no_id.platform->respond(200, R"({"id":""})");
  EXPECT_TRUE(no_id.run(with_files("B", {"image/png", "image/png"})).at(0).delivered());
  EXPECT_EQ(no_id.statuses(), (std::vector<json>{st("B", {"1"})}));
}

TEST(Mastodon, LimitDialectAndRateLimit) {
  tw::Asset asset;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  const auto limit = [&](const std::string& url) {
    auto parsed = tw::parse_url(url);
    auto service = ts::mastodon_details.constructor(parsed.value());
    return service.value()
        ->limits_override("", "", tw::BodyFormat::Text, context)
        .value()
        .body_maxlen;
  };
  // " @alice1234 #Tag123456 @bob56789 #x12345" is 40 characters.
  EXPECT_EQ(limit("mastodon://tok@127.0.0.1/@alice1234/%23Tag123456?ping=@bob56789,%23x12345"),
            460u);
  EXPECT_EQ(limit("mastodon://tok@127.0.0.1"), 500u);

  tt::NotifyHarness md;
  md.add("mastodon://tok@127.0.0.1");
  auto* service = md.notifier.targets.at(0).service.get();
  EXPECT_EQ(
      service->dialect_convert("**bold** [site](https://example.com)", tw::BodyFormat::Markdown),
      "bold site (https://example.com)");
  EXPECT_FALSE(service->dialect_convert("**bold**", tw::BodyFormat::Text));

  Harness h("mastodon://tok@127.0.0.1/%23a1/%23b2");
  const auto reset = tw::civil_from_unix(tt::FakeEnv::kStartSeconds + 10);
  const std::string when = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", reset.year, reset.month,
                                       reset.day, reset.hour, reset.minute, reset.second);
  h.platform->respond(200, R"({"id":"1"})",
                      {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", when}});
  ASSERT_TRUE(h.run(with_files("B", {"image/png"})).at(0).delivered());
  ASSERT_EQ(h.platform->sleeps.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(h.platform->sleeps[0]).count(), 10.5, 1e-3);
  // A refused reply leaves the state alone.
  Harness refused("mastodon://tok@127.0.0.1");
  refused.platform->respond(429, "slow down",
                            {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", when}});
  refused.run(with_files("B", {"image/png"}));
  refused.platform->requests.clear();
  refused.run_text("next");
  EXPECT_TRUE(refused.platform->sleeps.empty());
}

TEST(Mastodon, Scanners) {
  struct Case {
    std::string text;
    std::vector<std::string> mentions, hashtags;
  };
  const Case cases[] = {
      {"#café #東京 #123 #_x #x_1 #١٢٣", {}, {"#café", "#東京", "#x_1"}},
      {"a#b %#c ##d #e# #f% (#g) #h.", {}, {"#g", "#h"}},
      {"@a, @b. @c& @d( @e) @f[ @g] @h< @i> @j\t@k",
       {"@a", "@b", "@c", "@d", "@e", "@f", "@g", "@h", "@i", "@j", "@k"},
       {}},
      {"x@no é@no @@no @yes@host.example.com @bad! @a@", {"@yes@host.example.com"}, {}},
      {"@a@a@a @end", {"@end"}, {}},
      {"@x\u3000#東京\u2014x #y", {"@x"}, {"#東京", "#y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::mastodon_mentions(c.text), c.mentions) << c.text;
    EXPECT_EQ(ts::mastodon_hashtags(c.text), c.hashtags) << c.text;
  }
  for (const auto& [tag, valid] : std::vector<std::pair<std::string, bool>>{{"#News", true},
                                                                            {"#日本", true},
                                                                            {"#1a", true},
                                                                            {"#123", false},
                                                                            {"#1_2", false},
                                                                            {"#_a", false},
                                                                            {"#", false},
                                                                            {"##x", false},
                                                                            {"#a-b", false}})
    EXPECT_EQ(ts::mastodon_valid_hashtag(tag), valid) << tag;

  // A Markdown body's new mentions and hashtags join the suffix, mentions first; a text body's
  // only count as seen.
  auto parsed = tw::parse_url("mastodon://tok@127.0.0.1/%23News?ping=%23extra");
  auto built = ts::mastodon_details.constructor(*parsed);
  const auto& config = *dynamic_cast<ts::Mastodon&>(**built).config;
  EXPECT_EQ(ts::mastodon_status_text(config, "x #news #Fresh @ann", tw::BodyFormat::Markdown, {}),
            "x #news #Fresh @ann @ann #news #Fresh #extra");
  EXPECT_EQ(ts::mastodon_status_text(config, "x #news #Fresh @ann", tw::BodyFormat::Text, {}),
            "x #news #Fresh @ann #extra");
  EXPECT_EQ(ts::mastodon_status_text(config, "<b>#news</b>", tw::BodyFormat::Html, {"@me"}),
            "@me <b>#news</b> #News #extra");
}

TEST(Mastodon, FromTheCommandLineToALoopbackSink) {
  tt::TempDir dir;
  tt::HttpSink sink({{"reply", R"({"id":"1"})"},
                     {"headers",
                      {{"Content-Type", "application/json"},
                       {"X-RateLimit-Remaining", "299"},
                       {"X-RateLimit-Reset", "2030-01-01T00:00:00.000Z"}}},
                     {"header_case", true}});
  ASSERT_TRUE(sink.ready());
  const std::string port = std::to_string(sink.port());
  const auto run =
      tt::run_tidewing({"mastodon://TOKEN@127.0.0.1:" + port + "/?visibility=unlisted", "-b", "hi"},
                       {{"HOME", dir.path}});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& seen = requests[0];
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/api/v1/statuses");
  EXPECT_EQ(seen["headers"]["Authorization"], "Bearer TOKEN");
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
  EXPECT_TRUE(seen["headers"].contains("User-Agent"));
  EXPECT_EQ(json::parse(seen["body"].get<std::string>()),
            (json{{"status", "hi"}, {"sensitive", false}, {"visibility", "unlisted"}}));
}

}  // namespace

}  // namespace mastodon_test
