/*
 * Checks how requests are built step by step: new_request gives the starting values, and each
 * helper takes a request by value and returns the changed one, so the tests move one request
 * through a chain of calls. Comparing whole header lists shows what is replaced, what is added and
 * in which order. The JSON helpers rest on the same body and header steps.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace tidewing {
namespace request_test {

// Returns the whole headers, values and spelling included, not just their names.
HeaderList names(const OutgoingRequest& r) { return r.headers; }

TEST(OutgoingRequest, Defaults) {
  const auto r = new_request(HttpMethod::Update, "http://h/x");
  EXPECT_EQ(r.url, "http://h/x");
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(r.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(r.body_limit, 16u * 1024 * 1024);
  EXPECT_TRUE(r.verify_tls);
  EXPECT_TRUE(r.follow_redirects);
  EXPECT_EQ(r.body_view(), "");
  EXPECT_EQ(method_text(r.method), "UPDATE");
  const char* texts[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "UPDATE"};
  // The cast relies on HttpMethod running from 0 to 7 in the order of texts.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(method_text(static_cast<HttpMethod>(i)), texts[i]);
}

TEST(OutgoingRequest, HeaderOperationsKeepOrderAndSpelling) {
  auto r = new_request(HttpMethod::Get, "http://h/");
  r = append_header(std::move(r), "Content-Type", "a");
  r = append_header(std::move(r), "X-A", "1");
  r = append_header(std::move(r), "CONTENT-TYPE", "b");
  r = append_header(std::move(r), "X-A", "2");
  EXPECT_EQ(header_lookup(r, "x-a"), "1");
  EXPECT_EQ(header_lookup(r, "missing"), std::nullopt);
  // Old entries are found without regard to case: both Content-Type spellings go, and the new one
  // lands at the end, after the two X-A.
  r = set_header(std::move(r), "content-type", "c");
  EXPECT_EQ(names(r), (HeaderList{{"X-A", "1"}, {"X-A", "2"}, {"content-type", "c"}}));
  r = set_headers(std::move(r), {{"A", "1"}, {"a", "2"}});
  EXPECT_EQ(r.headers.back(), (Header{"a", "2"}));
  // Three were left, A adds a fourth, and a then replaces A instead of making a fifth.
  EXPECT_EQ(r.headers.size(), 4u);
  // Only A-Z fold: a non-ASCII byte must match exactly.
  EXPECT_FALSE(header_name_equals("\xC3\x84", "\xC3\xA4"));
}

TEST(OutgoingRequest, BodiesAndContentTypes) {
  auto s = append_header(new_request(HttpMethod::Post, "http://h/"), "CONTENT-type", "old");
  s = set_body(std::move(s), std::string("xyz"), "text/plain");
  EXPECT_EQ(s.body_view(), "xyz");
  EXPECT_EQ(s.headers, (HeaderList{{"Content-Type", "text/plain"}}));
  // Bytes set without a type leave the header from the text body in place.
  auto b = set_body_bytes(std::move(s), make_shared_bytes("raw"));
  EXPECT_EQ(b.body_view(), "raw");
  EXPECT_EQ(b.headers.size(), 1u);
  auto n = set_body(std::move(b), make_shared_bytes("shared"));
  EXPECT_EQ(n.body_view(), "shared");
  EXPECT_EQ(n.headers, (HeaderList{{"Content-Type", "text/plain"}}));
}

TEST(OutgoingRequest, Authorization) {
  auto r = append_header(new_request(HttpMethod::Get, "http://h/"), "AUTHORIZATION", "old");
  r = basic_auth(std::move(r), "u", std::nullopt);
  // A missing password still leaves the colon after the user.
  EXPECT_EQ(r.headers, (HeaderList{{"Authorization", "Basic " + base64_encode("u:")}}));
  r = basic_auth(std::move(r), "user", "pa:ss");
  EXPECT_EQ(header_lookup(r, "authorization"), "Basic dXNlcjpwYTpzcw==");
  r = bearer_auth(std::move(r), "tok");
  EXPECT_EQ(r.headers, (HeaderList{{"Authorization", "Bearer tok"}}));
}

TEST(OutgoingRequest, JsonBodies) {
  const auto value = nlohmann::json::parse(R"({"a":[1,"xy",{"k":"zz"}],"b":null,"c":true})");
  // The 4 is xy plus zz, two bytes each; names, numbers, null and true add nothing.
  EXPECT_EQ(json_size_estimate(value), 4u);
  auto r = json_value_body(new_request(HttpMethod::Post, "http://h/"), value);
  EXPECT_EQ(nlohmann::json::parse(r.body_view()), value);
  // No string in value holds a space, so finding none means the output is compact.
  EXPECT_EQ(r.body_view().find(' '), std::string_view::npos);
  EXPECT_EQ(header_lookup(r, "content-type"), "application/json");

  // A type the caller chose beforehand wins over application/json.
  auto kept = append_header(new_request(HttpMethod::Post, "http://h/"), "Content-Type", "x/y");
  kept = json_value_body(std::move(kept), value);
  EXPECT_EQ(kept.headers.size(), 1u);
  EXPECT_EQ(header_lookup(kept, "content-type"), "x/y");
}

TEST(OutgoingRequest, NewJsonRequest) {
  const JsonAccount account{"tok", "Agent/1"};
  auto empty = new_json_request(account, "https://h/api", nlohmann::json::object());
  EXPECT_EQ(empty.method, HttpMethod::Post);
  // An empty object sends no body, not even {}, yet the content type is still set.
  EXPECT_EQ(empty.body_view(), "");
  EXPECT_EQ(empty.headers, (HeaderList{{"User-Agent", "Agent/1"},
                                       {"Content-Type", "application/json"},
                                       {"Authorization", "Basic " + base64_encode("tok:")}}));
  auto full = new_json_request(account, "https://h/api", nlohmann::json{{"x", 1}});
  EXPECT_EQ(full.body_view(), R"({"x":1})");
  EXPECT_EQ(full.headers.size(), 3u);
}

}  // namespace request_test
}  // namespace tidewing
