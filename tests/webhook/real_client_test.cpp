// The kinds whose vendor host is fixed (IFTTT, the LaMetric cloud, Dot.) over the real HTTP
// client: each request is forwarded to a loopback HTTPS nginx with only its origin changed.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/forwarding_platform.hpp"
#include "support/peers.hpp"

namespace real_client_test {

namespace {

namespace tw = tidewing;

TEST(RealClient, FixedHostKindsReachTheSink) {
  tw::test::ForwardingHarness h;
  NEED_HTTPS_SINK(h.sink);
  const std::string token = std::string(80, 'T') + "==";
  h.add("ifttt://K3y/b/a");
  h.add("lametric://" + token + "@app1");
  h.add("dot://K3y@SN01/?image=QUJD");
  const auto results = h.run_text("the body", "the title");
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) EXPECT_TRUE(result.delivered()) << result.label;

  std::vector<std::string> sent;
  for (const auto& r : h.platform->requests()) sent.push_back(r.url());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "https://developer.lametric.com/api/v1/dev/widget/update/com.lametric.app1/1",
                      "https://dot.mindreset.tech/api/authV2/open/device/SN01/image",
                      "https://dot.mindreset.tech/api/authV2/open/device/SN01/text",
                      "https://maker.ifttt.com/trigger/a/with/key/K3y",
                      "https://maker.ifttt.com/trigger/b/with/key/K3y",
                  }));
  auto lines = h.sink.log_lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_NE(line.find("\" 200"), std::string::npos) << line;
  const auto has = [&](std::string_view request) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(request) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("\"POST /trigger/a/with/key/K3y HTTP/1.1\""));
  EXPECT_TRUE(has("\"POST /api/v1/dev/widget/update/com.lametric.app1/1 HTTP/1.1\""));
  EXPECT_TRUE(has("\"POST /api/authV2/open/device/SN01/text HTTP/1.1\""));
}

}  // namespace

}  // namespace real_client_test
