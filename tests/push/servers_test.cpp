// The self-hosted single-request kinds: Gotify, Notica, Parse Platform and Pinglet. Their
// edge-case tables on the recording platform, and one delivery of each over the wire to a
// local recording server (HTTP, and HTTPS with the shared test CA) through the program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace servers_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

struct Case {
  std::string url;
  std::string request_url;
  json body;  // parsed JSON, or the text for non-JSON bodies
};

void check_table(const std::vector<Case>& cases, tw::BodyFormat format = tw::BodyFormat::Text) {
  for (const auto& c : cases) {
    tw::Notification n = tw::test::text_notification("the body", "the title");
    n.input_format = format;
    const auto sent = push_test::send(c.url, n);
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    EXPECT_EQ(sent.requests[0].url(), c.request_url) << c.url;
    if (c.body.is_string())
      EXPECT_EQ(sent.requests[0].body(), c.body.get<std::string>()) << c.url;
    else
      EXPECT_EQ(sent.requests[0].json(), c.body) << c.url;
  }
}

json gotify_body(int priority) {
  return {{"priority", priority}, {"title", "the title"}, {"message", "the body"}};
}

TEST(Gotify, Table) {
  check_table({
      {"gotify://127.0.0.1/tok", "http://127.0.0.1/message", gotify_body(5)},
      {"gotifys://127.0.0.1:8443/dir/tok?priority=high", "https://127.0.0.1:8443/dir/message",
       gotify_body(8)},
      {"gotify://127.0.0.1/tok?priority=emergency", "http://127.0.0.1/message", gotify_body(10)},
      {"gotify://127.0.0.1/tok?priority=10", "http://127.0.0.1/message", gotify_body(10)},
      {"gotify://127.0.0.1/tok?priority=1", "http://127.0.0.1/message", gotify_body(0)},
      {"gotify://127.0.0.1/tok?priority=7", "http://127.0.0.1/message", gotify_body(5)},
      {"gotify://127.0.0.1/tok?priority=zz", "http://127.0.0.1/message", gotify_body(5)},
  });
  const auto sent = push_test::send_text("gotify://127.0.0.1/a/b/tok");
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].header("X-Gotify-Key"), "tok");
  EXPECT_EQ(sent.requests[0].url(), "http://127.0.0.1/a/b/message");
  tw::Notification md = tw::test::text_notification("*x*", "t");
  md.input_format = tw::BodyFormat::Markdown;
  const auto marked = push_test::send("gotify://127.0.0.1/tok?format=markdown", md);
  ASSERT_EQ(marked.requests.size(), 1u);
  EXPECT_EQ(marked.requests[0].json()["extras"],
            (json{{"client::display", {{"contentType", "text/markdown"}}}}));
  EXPECT_EQ(push_test::url_error("gotify://127.0.0.1"),
            "Gotify: an invalid Gotify token was specified");
  const auto gotify = push_test::service_of("gotify://127.0.0.1/tok");
  ASSERT_TRUE(gotify);
  EXPECT_EQ(gotify->debug(), "Gotify { base: \"http://127.0.0.1/\", token: \"***\", priority: 5 }");
}

TEST(Notica, Table) {
  check_table({
      {"notica://tok", "https://notica.us/?tok", json("d:the title\r\nthe body")},
      {"notica://srv/a/b/tok", "http://srv/a/b/?token=tok", json("d:the title\r\nthe body")},
      {"noticas://srv:8443/tok", "https://srv:8443/?token=tok", json("d:the title\r\nthe body")},
  });
  const auto self = push_test::send_text("notica://u@127.0.0.1/tok?+X-Extra=1");
  ASSERT_EQ(self.requests.size(), 1u);
  EXPECT_EQ(self.requests[0].header("Authorization"), "Basic " + tw::base64_encode("u:"));
  EXPECT_EQ(self.requests[0].header("X-Extra"), "1");
  EXPECT_EQ(self.requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(push_test::send_text("notica://127.0.0.1/tok").requests[0].header("Authorization"));
  EXPECT_EQ(push_test::url_error("notica://%20"), "Notica: an invalid Notica token was specified");
  const auto native = tw::parse_service_url("https://notica.us/?abc123&flag=1", {});
  ASSERT_TRUE(native);
  EXPECT_NE(native->service->debug().find("token: \"***\""), std::string::npos);
}

json parse_body(std::vector<std::string> devices) {
  return {{"where", {{"deviceType", {{"$in", devices}}}}},
          {"data", {{"title", "the title"}, {"alert", "the body"}}}};
}

TEST(ParsePlatform, Table) {
  check_table({
      {"parsep://app:key@127.0.0.1", "http://127.0.0.1/parse/push/",
       parse_body({"ios", "android"})},
      {"parseps://app:key@127.0.0.1:1337/api/?device=ios", "https://127.0.0.1:1337/api/parse/push/",
       parse_body({"ios"})},
      {"parsep://127.0.0.1?app_id=a&master_key=k&device=android", "http://127.0.0.1/parse/push/",
       parse_body({"android"})},
  });
  const auto sent = push_test::send_text("parsep://app:key@127.0.0.1");
  const std::vector<std::pair<std::string, std::string>> headers(
      sent.requests[0].request.headers.begin(), sent.requests[0].request.headers.end());
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "Tidewing"},
                                                              {"Content-Type", "application/json"},
                                                              {"X-Parse-Application-Id", "app"},
                                                              {"X-Parse-Master-Key", "key"}}));
  EXPECT_EQ(push_test::url_error("parsep://127.0.0.1"),
            "Parse Platform: an invalid Parse Platform Application ID was specified");
  EXPECT_EQ(push_test::url_error("parsep://app@127.0.0.1"),
            "Parse Platform: an invalid Parse Platform Master Key was specified");
  EXPECT_EQ(push_test::url_error("parsep://a:k@127.0.0.1?device=IOS"),
            "Parse Platform: an invalid Parse Platform device was specified");
}

TEST(Pinglet, Table) {
  const json base = {
      {"message", "the body"}, {"priority", "normal"}, {"level", "info"}, {"title", "the title"}};
  json urgent = base;
  urgent["priority"] = "urgent";
  check_table({
      {"pinglet://key@127.0.0.1/team/ops", "http://127.0.0.1/team/ops", base},
      {"pinglets://key@127.0.0.1:8443/base/team/ops?priority=URGENT",
       "https://127.0.0.1:8443/base/team/ops", urgent},
      {"pinglet://key@127.0.0.1/team/ops?priority=high", "http://127.0.0.1/team/ops", base},
      {"pinglet://key@127.0.0.1/t%C3%A9am/o%20ps", "http://127.0.0.1/t%C3%A9am/o%20ps", base},
  });
  const auto sent = push_test::send_text(
      "pinglet://key@127.0.0.1/team/ops?:a=1&:b=2&:a=3&:c=" + std::string(40, 'v') + "&:d=4&+k=v",
      "the body", "the title");
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].header("Authorization"), "Bearer key");
  const json body = sent.requests[0].json();
  EXPECT_EQ(body["badges"], (json{{"a", "3"}, {"b", "2"}, {"c", std::string(32, 'v')}}));
  EXPECT_EQ(body["data"], (json{{"k", "v"}}));
  EXPECT_EQ(push_test::url_error("pinglet://key@127.0.0.1/ops"),
            "Pinglet: an invalid Pinglet Namespace was specified");
  EXPECT_EQ(push_test::url_error("pinglet://127.0.0.1/team/ops"),
            "Pinglet: an invalid Pinglet API Key was specified");
}

// One delivery per kind over the wire: method, path with query, headers and body as received.
TEST(SelfHostedWire, EachKindOverHttpAndHttps) {
  for (const bool tls : {false, true}) {
    push_test::RecordingServer server(tls);
    if (!server.running()) {
      if (tw::test::under_ci()) FAIL() << "no local server";
      GTEST_SKIP() << "no local server";
    }
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string s = tls ? "s" : "";
    const std::vector<std::string> urls = {
        "gotify" + s + "://" + host + "/dir/tok?priority=h",
        "notica" + s + "://u:p@" + host + "/a/tok",
        "parsep" + s + "://app:key@" + host + "/api?device=ios",
        "pinglet" + s + "://key@" + host + "/team/ops?:b=1",
    };
    std::string command =
        "SSL_CERT_FILE=" +
        push_test::shell_quote(tls ? push_test::test_tls_files().value().ca_cert : "/dev/null") +
        " " + push_test::shell_quote(tw::test::tidewing_bin()) + " -b 'wire body' -t 'wire title'";
    for (const auto& url : urls) command += " " + push_test::shell_quote(url);
    EXPECT_EQ(push_test::shell(command).code, 0) << tls;
    const json got = server.received();
    ASSERT_EQ(got.size(), 4u) << tls;
    std::map<std::string, json> by_path;
    for (const auto& r : got) by_path[r["path"]] = r;
    const auto body = [&](const std::string& path) {
      return *tw::base64_decode(by_path[path]["body"].get<std::string>());
    };
    EXPECT_EQ(json::parse(body("/dir/message"))["priority"], 8);
    EXPECT_EQ(body("/a/?token=tok"), "d:wire title\r\nwire body");
    EXPECT_EQ(json::parse(body("/api/parse/push/"))["where"]["deviceType"]["$in"],
              json::array({"ios"}));
    EXPECT_EQ(json::parse(body("/team/ops"))["badges"], (json{{"b", "1"}}));
    for (const auto& [path, r] : by_path) EXPECT_EQ(r["method"], "POST") << path;
  }
}

}  // namespace

}  // namespace servers_test
