// The forwarding platform: requests of services with fixed hosts reach a loopback HTTPS sink
// over the real client, and the tests see them as the services built them.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/forwarding_platform.hpp"

namespace forwarding_test {

namespace tw = tidewing;

namespace {

TEST(RewriteOrigin, ReplacesOnlySchemeHostAndPort) {
  const std::string origin = "https://127.0.0.1:9443";
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://example.com/a/b?c=1&d=%2F", "https://127.0.0.1:9443/a/b?c=1&d=%2F"},
      {"https://u:p%40w@api.example.com:8443", "https://u:p%40w@127.0.0.1:9443"},
      {"https://[2001:db8::1]:80/x#frag", "https://127.0.0.1:9443/x#frag"},
      {"https://example.com?x=a@b", "https://127.0.0.1:9443?x=a@b"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::test::rewrite_origin(c.url, origin), c.expected);
}

bool logged(const tw::test::HttpsSink& sink, const std::string& part) {
  const auto lines = sink.log_lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(ForwardingPlatform, DeliversOverTheRealClientAndRecordsTheBuiltRequest) {
  tw::test::ForwardingHarness h;
  NEED_HTTPS_SINK(h.sink);
  h.add("json://hookuser:Pa55word@example.com/hook?-q=1");
  const auto results = h.run_text("hello", "greeting");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());

  const auto requests = h.platform->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url(), "http://example.com/hook?q=1");
  EXPECT_EQ(requests[0].json()["message"], "hello");
  EXPECT_EQ(h.platform->forwarded_urls(), std::vector<std::string>{h.sink.origin() + "/hook?q=1"});
  EXPECT_TRUE(logged(h.sink, "\"POST /hook?q=1 HTTP/1.1\" 200"));
}

TEST(ForwardingPlatform, TheSinksAnswerComesBack) {
  tw::test::ForwardingHarness h("    location / { return 503; }");
  NEED_HTTPS_SINK(h.sink);
  h.add("jsons://example.com/down");
  const auto results = h.run_text("hello");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].delivered());
  ASSERT_FALSE(results[0].last_outcomes.empty());
  ASSERT_TRUE(results[0].last_outcomes[0].error);
  EXPECT_NE(results[0].last_outcomes[0].error->display().find("503"), std::string::npos)
      << results[0].last_outcomes[0].error->display();
  EXPECT_TRUE(logged(h.sink, "\"POST /down HTTP/1.1\" 503"));
}

}  // namespace

}  // namespace forwarding_test
