#include <gtest/gtest.h>

#include "core/checks.hpp"
#include "core/url.hpp"

namespace api_host_check_test {

namespace tw = tidewing;

namespace {

TEST(ApiHostCheck, HostQueryKey) {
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
      // An unexpected error reads as "error" here, which equals no expected URL, so the row fails.
      EXPECT_EQ(base.value_or("error"), c.expect) << c.url;
    }
  }
}

}  // namespace

}  // namespace api_host_check_test
