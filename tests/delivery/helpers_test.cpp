#include "core/helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "support/recording_platform.hpp"

namespace helpers_test {

namespace tw = tidewing;

namespace {

TEST(Helpers, PathOfValue) {
  EXPECT_EQ(tw::path_of_value("file:///etc/key.pem?x=1"), "/etc/key.pem");
  EXPECT_EQ(tw::path_of_value("  /tmp/a%20b  "), "/tmp/a%20b");
  EXPECT_EQ(tw::path_of_value("file:///tmp/a%20b#frag"), "/tmp/a b");
  EXPECT_EQ(tw::path_of_value("https://example.invalid/k"), std::nullopt);
  EXPECT_EQ(tw::path_of_value("file://"), std::nullopt);
  EXPECT_EQ(tw::path_of_value("   "), std::nullopt);
}

TEST(Helpers, ValueFromAFileOrAFetch) {
  auto asset = tw::default_asset();
  const tw::SendContext bare{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
  EXPECT_TRUE(tw::value_or_file_text(bare, "https://127.0.0.1/key").empty());
  auto fetch = tw::fetch_value_request(bare, " https://127.0.0.1/key ");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].url, "https://127.0.0.1/key");
  EXPECT_EQ(fetch[0].method, tw::HttpMethod::Get);
  EXPECT_EQ(tw::header_lookup(fetch[0], "User-Agent"), asset.app_id);
  EXPECT_TRUE(tw::fetch_value_request(bare, "/etc/key").empty());

  std::vector<tw::LoadedFile> files;
  for (auto& op : tw::value_or_file_text(bare, "/etc/key")) {
    tw::Result<tw::FileOutcome> outcome =
        std::holds_alternative<tw::fileop::Probe>(op)
            ? tw::FileOutcome{tw::fileoutcome::Probe{tw::FileInfo{101, true, false}}}
            : tw::FileOutcome{tw::fileoutcome::Bytes{std::string(101, 'k')}};
    files.emplace_back(op, std::move(outcome));
  }
  std::vector<tw::FetchedResource> fetches;
  fetches.emplace_back(tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/ok"),
                       tw::test::http_response(200, "body"));
  fetches.emplace_back(tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/gone"),
                       tw::test::http_response(404));
  fetches.emplace_back(
      tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/down"),
      tw::Result<tw::HttpResponse>(std::unexpect, tw::NotifyError::transient("x")));
  const tw::SendContext context{asset, nullptr, nullptr, files, fetches, tw::system_env(), nullptr};
  for (const char* path : {"/etc/key", "/etc//./key"}) {
    const auto value = tw::value_or_file(context, path, 0);
    ASSERT_TRUE(value) << path;
    EXPECT_EQ(value->size(), 101u) << path;
  }
  EXPECT_EQ(tw::value_or_file(context, "/etc/key", 100).error(), "could not be accessed");
  EXPECT_EQ(tw::value_or_file(context, "etc/key", 0).error(), "could not be accessed");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/ok", 0), "body");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/gone", 0).error(), "was refused");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/down", 0).error(),
            "could not be downloaded");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/never", 0).error(), "was not fetched");
}

TEST(Helpers, PemBody) {
  const auto body = tw::base64_encode("secret bytes");
  auto pem = tw::pem_body("-----BEGIN  PRIVATE KEY -----\n" + body.substr(0, 4) + "\n" +
                          body.substr(4) + "\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->first, "PRIVATE KEY");
  EXPECT_EQ(pem->second, "secret bytes");
  EXPECT_FALSE(tw::pem_body("-----BEGIN A-----\n" + body + "\n-----END B-----"));
  EXPECT_FALSE(tw::pem_body("-----BEGIN A-----\n!!!\n-----END A-----"));
}

TEST(Helpers, ApiHostCheck) {
  struct Case {
    std::string url;
    std::string expect;  // "error" for the configuration error
  };
  const Case cases[] = {
      {"x://t", "https://default"},
      {"x://t?host=", "https://default"},
      {"x://t?host=api.example.com", "https://api.example.com"},
      {"x://t?host=http%3A%2F%2F10.0.0.1%3A8080%2F", "http://10.0.0.1:8080"},
      {"x://t?host=bad_host", "error"},
  };
  for (const auto& c : cases) {
    auto url = tw::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    auto base = tw::api_host_check(*url, "https://default");
    if (c.expect == "error") {
      ASSERT_FALSE(base) << c.url;
      EXPECT_EQ(base.error().display(), "host: an invalid API host was specified");
    } else {
      EXPECT_EQ(base.value_or("error"), c.expect) << c.url;
    }
  }
}

TEST(Helpers, Texts) {
  EXPECT_EQ(tw::unescape_punctuation("\\*bold\\*"), "*bold*");
  EXPECT_EQ(tw::unescape_punctuation("\\a"), "\\a");
  EXPECT_EQ(tw::unescape_punctuation("\\\\*"), "\\*");
  EXPECT_EQ(tw::unescape_punctuation("end\\"), "end\\");
  EXPECT_EQ(tw::escape_html_newlines("a<b&c>"), "a&lt;b&amp;c&gt;");
  EXPECT_EQ(tw::escape_html_newlines("x\r*\ny"), std::nullopt);
  const auto unnamed = tw::attachment_from_parts("", "image/png", "x");
  EXPECT_EQ(tw::attachment_file_name(unnamed, 0, "png"), "file001.png");
  EXPECT_EQ(tw::attachment_file_name(unnamed, 11, "bin"), "file012.bin");
  EXPECT_EQ(
      tw::attachment_file_name(tw::attachment_from_parts("a.txt", "text/plain", "x"), 3, "bin"),
      "a.txt");
}

TEST(Helpers, PairsAndRequests) {
  tw::PairList pairs;
  tw::set_pair(pairs, "a", "1");
  tw::set_pair(pairs, "b", "2");
  tw::set_pair(pairs, "a", "3");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, "3");
  tw::WidePairList wide;
  tw::set_pair_wide(wide, "k", std::nullopt);
  tw::set_pair_wide(wide, "k", "v");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].second, "v");
  EXPECT_EQ(tw::decode_pairs({{"a%20b", "c%2Fd+e"}}), (tw::QueryPairs{{"a b", "c/d+e"}}));
  for (const char* key : {"cache", "mime", "name", "verify", "+h", "-h", ":t"})
    EXPECT_FALSE(tw::attachment_query_key(key));
  EXPECT_TRUE(tw::attachment_query_key("size"));

  auto original =
      tw::set_body(tw::new_request(tw::HttpMethod::Post, "http://127.0.0.1/"), std::string("abc"));
  auto copy = tw::clone_request(original);
  EXPECT_EQ(copy.body_view(), "abc");
  EXPECT_NE(copy.body.get(), original.body.get());

  auto asset = tw::default_asset();
  auto memory = std::make_shared<tw::DeliveryMemory>();
  const tw::SendContext context{asset, nullptr, memory, {}, {}, tw::system_env(), nullptr};
  EXPECT_TRUE(tw::attachment_not_delivered(context, 1, "+15551234567"));
  tw::record_delivery(memory, "attachment:1:+15551234567");
  EXPECT_FALSE(tw::attachment_not_delivered(context, 1, "+15551234567"));
  const std::string targets[] = {"a", "b"};
  auto steps =
      tw::labelled_target_steps(targets, [](const std::string&) { return tw::PlanStep::done(); });
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].as<tw::plan::Labelled>()->label, "b");
}

}  // namespace

}  // namespace helpers_test
