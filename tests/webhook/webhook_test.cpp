#include "services/common/webhook.hpp"

#include <gtest/gtest.h>

#include "core/url.hpp"
#include "services/webhook/json.hpp"

namespace webhook_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

tw::ParsedUrl parsed(std::string_view text) {
  auto url = tw::parse_url(text, tw::ParseOptions{.lowercase_keys = true});
  EXPECT_TRUE(url) << text;
  return url ? *url : tw::ParsedUrl{};
}

TEST(WebhookMethod, TextToMethod) {
  struct Case {
    std::string_view text;
    std::optional<tw::HttpMethod> method;
  };
  const Case cases[] = {
      {"GET", tw::HttpMethod::Get},
      {"get", tw::HttpMethod::Get},
      {"  Post \t", tw::HttpMethod::Post},
      {"put", tw::HttpMethod::Put},
      {"pAtCh", tw::HttpMethod::Patch},
      {"delete", tw::HttpMethod::Delete},
      {"head", tw::HttpMethod::Head},
      {"options", tw::HttpMethod::Options},
      {"update", tw::HttpMethod::Update},
      {"", std::nullopt},
      {"fetch", std::nullopt},
      {"GETS", std::nullopt},
      {"PO ST", std::nullopt},
      {"p", std::nullopt},  // no prefix matching for methods
  };
  for (const auto& c : cases) EXPECT_EQ(sv::http_method_from_text(c.text), c.method) << c.text;
}

TEST(WebhookMethod, FromTheUrl) {
  struct Case {
    std::string_view url;
    std::optional<tw::HttpMethod> method;  // none: refused
    std::string_view error = {};
  };
  const Case cases[] = {
      {"json://h/", tw::HttpMethod::Post},
      {"json://h/?method=", tw::HttpMethod::Post},
      {"json://h/?method=get", tw::HttpMethod::Get},
      {"json://h/?METHOD=Update", tw::HttpMethod::Update},  // keys are read in lower case
      {"json://h/?method=%20delete%20", tw::HttpMethod::Delete},
      {"json://h/?method=fetch", std::nullopt, "JSON: invalid method fetch"},
      {"json://h/?method=po%2Fst", std::nullopt, "JSON: invalid method po/st"},
  };
  for (const auto& c : cases) {
    const auto method = sv::webhook_method(sv::json_details, parsed(c.url));
    if (c.method) {
      ASSERT_TRUE(method) << c.url << ": " << method.error().display();
      EXPECT_EQ(*method, *c.method) << c.url;
    } else {
      ASSERT_FALSE(method) << c.url;
      EXPECT_TRUE(method.error().is<tw::error::Config>()) << c.url;
      EXPECT_EQ(method.error().display(), c.error) << c.url;
    }
  }
}

TEST(WebhookUrl, FromServiceUrl) {
  struct Case {
    std::string_view url;
    std::string_view request_url;
  };
  const Case cases[] = {
      {"json://h:8080/a//b?x=1", "http://h:8080/a/b"},
      {"jsons://h", "https://h"},
      {"json://h/", "http://h/"},
      {"json://user:pw@h/path/", "http://h/path/"},
      {"json://[::1]:9000/x", "http://[::1]:9000/x"},
      {"json://h/a%20b/c d", "http://h/a%20b/c%20d"},
      {"json://h?x=/y", "http://h"},            // a slash inside the query is no path
      {"json://h:1/p?port=2", "http://h:2/p"},  // the port key replaces the URL's port
      {"xmls://h:8443/soap", "https://h:8443/soap"},
      {"forms://h/a/./b", "https://h/a/./b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sv::webhook_request_url(parsed(c.url)), c.request_url) << c.url;
}

TEST(WebhookEndpoint, FieldsAndErrors) {
  auto endpoint = sv::parse_webhook_endpoint(
      sv::json_details, parsed("json://us%40er:p%3Aw@h:81/p?+X-A=1&%20X-B=2&-q=3&:k=v&method=put"));
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  EXPECT_EQ(endpoint->url, "http://h:81/p");
  EXPECT_EQ(endpoint->method, tw::HttpMethod::Put);
  EXPECT_EQ(endpoint->user, "us@er");
  ASSERT_TRUE(endpoint->password);
  EXPECT_EQ(endpoint->password->expose(), "p:w");
  EXPECT_EQ(endpoint->headers, (tw::HeaderList{{"X-A", "1"}, {"X-B", "2"}}));

  auto bare = sv::parse_webhook_endpoint(sv::json_details, parsed("json://h"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->user);
  EXPECT_FALSE(bare->password);
  EXPECT_TRUE(bare->headers.empty());

  const std::string_view refused[] = {"json://bad_host!/", "json://h:70000/", "json://:8080/",
                                      "json://a..b/"};
  for (const auto url : refused) {
    const auto result = sv::parse_webhook_endpoint(sv::json_details, parsed(url));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().display(), "JSON: an invalid hostname or port was specified") << url;
  }
  // The host is checked before the method.
  const auto both = sv::parse_webhook_endpoint(sv::json_details, parsed("json://a..b/?method=x"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), "JSON: an invalid hostname or port was specified");
}

TEST(WebhookDebug, PairsAndMethodNames) {
  EXPECT_EQ(sv::debug_pairs({}), "[]");
  EXPECT_EQ(sv::debug_pairs({{"a", "x\"y"}, {"b", ""}}), R"([("a", "x\"y"), ("b", "")])");
  const std::pair<tw::HttpMethod, std::string_view> names[] = {
      {tw::HttpMethod::Get, "Get"},         {tw::HttpMethod::Post, "Post"},
      {tw::HttpMethod::Put, "Put"},         {tw::HttpMethod::Patch, "Patch"},
      {tw::HttpMethod::Delete, "Delete"},   {tw::HttpMethod::Head, "Head"},
      {tw::HttpMethod::Options, "Options"}, {tw::HttpMethod::Update, "Update"}};
  for (const auto& [method, name] : names) EXPECT_EQ(sv::http_method_debug_name(method), name);
}

}  // namespace

}  // namespace webhook_test
