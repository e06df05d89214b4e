#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/request.hpp"

namespace tidewing {
namespace form_test {

TEST(FormEncoding, Pairs) {
  EXPECT_EQ(encode_form_pairs({{"a b", "c&d"}, {"e", "\xC3\xA9"}}), "a+b=c%26d&e=%C3%A9");
  EXPECT_EQ(encode_form_pairs({{"~_.-", "*+/="}, {"z", ""}}), "~_.-=%2A%2B%2F%3D&z=");
  EXPECT_EQ(encode_form_pairs({{"b", "2"}, {"a", "1"}, {"b", "3"}}), "b=2&a=1&b=3");
  EXPECT_EQ(encode_form_pairs({}), "");
}

TEST(FormEncoding, FormBodyKeepsAnExistingContentType) {
  auto r = append_header(new_request(HttpMethod::Post, "http://h/"), "content-TYPE", "text/x");
  r = form_body(std::move(r), {{"a", "1"}});
  EXPECT_EQ(r.body_view(), "a=1");
  EXPECT_EQ(r.headers, (HeaderList{{"content-TYPE", "text/x"}}));
  auto f = form_body(new_request(HttpMethod::Post, "http://h/"), {{"a", ""}});
  EXPECT_EQ(f.body_view(), "a=");
  EXPECT_EQ(f.headers, (HeaderList{{"Content-Type", "application/x-www-form-urlencoded"}}));
}

TEST(FormEncoding, AddQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/p", "http://h/p?a=1"},
      {"http://h/p?", "http://h/p?a=1"},
      {"http://h/p?x=1&", "http://h/p?x=1&a=1"},
      {"http://h/p?x=1", "http://h/p?x=1&a=1"},
      // Pairs go before a fragment, which the server never sees.
      {"http://h/p#frag", "http://h/p?a=1#frag"},
      {"http://h/p?x#f?g", "http://h/p?x&a=1#f?g"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(add_query(new_request(HttpMethod::Get, url), {{"a", "1"}}).url, expected) << url;
  EXPECT_EQ(add_query(new_request(HttpMethod::Get, "http://h/p#f"), {}).url, "http://h/p#f");
}

TEST(FormEncoding, JsonBodyPlaceholder) {
  const std::string ph(BODY_TEXT_PLACEHOLDER);
  nlohmann::json tmpl = {{"a", ph}, {"b", {{"c", ph}}}, {ph, "key stays"}, {"d", "x" + ph}};
  auto r = json_body(new_request(HttpMethod::Post, "http://h/"), tmpl, "say \"hi\"\n");
  const auto got = nlohmann::json::parse(r.body_view());
  EXPECT_EQ(got["a"], "say \"hi\"\n");
  EXPECT_EQ(got["b"]["c"], "say \"hi\"\n");
  EXPECT_EQ(got[ph], "key stays");
  EXPECT_EQ(got["d"], "x" + ph);
  EXPECT_EQ(header_lookup(r, "Content-Type"), "application/json");
}

}  // namespace form_test
}  // namespace tidewing
