#include "services/webhook/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/url.hpp"
#include "support/notify_harness.hpp"
#include "support/send.hpp"

namespace json_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;

namespace {

using tw::test::send;
using tw::test::Sent;

Sent send_text(std::string_view url, std::string body = "B", std::string title = "T") {
  return send(url, tw::test::text_notification(std::move(body), std::move(title)));
}

std::size_t header_count(const tw::test::RecordedRequest& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : r.request.headers) n += tw::header_name_equals(k, name);
  return n;
}

TEST(JsonWebhook, PostsTheCompactSortedPayload) {
  const auto sent = send_text("json://127.0.0.1:8080/hook", "the body", "the title");
  ASSERT_EQ(sent.results.size(), 1u);
  EXPECT_TRUE(sent.results[0].delivered());
  const auto& r = sent.only();
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "http://127.0.0.1:8080/hook");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(header_count(r, "Content-Type"), 1u);
  EXPECT_FALSE(r.header("Authorization"));
  const json expected = {{"attachments", json::array()},
                         {"message", "the body"},
                         {"title", "the title"},
                         {"type", "info"},
                         {"version", "1.0"}};
  EXPECT_EQ(r.json(), expected);
  // Compact, keys in ascending byte order: exactly what a sorted compact writer produces.
  EXPECT_EQ(r.body(), r.json().dump());
}

TEST(JsonWebhook, SecureSchemaAndServiceQueryNotCarried) {
  struct Case {
    std::string_view url;
    std::string_view request_url;
  };
  const Case cases[] = {
      {"jsons://127.0.0.1/x", "https://127.0.0.1/x"},
      {"json://127.0.0.1:8080/a//b?x=1", "http://127.0.0.1:8080/a/b"},
      {"json://127.0.0.1?-page=2&-q=a%20b&x=1", "http://127.0.0.1?page=2&q=a+b"},
      {"json://127.0.0.1/p/?-id=%26%3D", "http://127.0.0.1/p/?id=%26%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_text(c.url).only().url(), c.request_url) << c.url;
}

TEST(JsonWebhook, TypesAndEscapedTexts) {
  const std::pair<tw::NotifyType, std::string_view> types[] = {
      {tw::NotifyType::Info, "info"},
      {tw::NotifyType::Success, "success"},
      {tw::NotifyType::Warning, "warning"},
      {tw::NotifyType::Failure, "failure"}};
  for (const auto& [type, name] : types) {
    auto n = tw::test::text_notification("say \"hi\"\nand\tbye\\", "a \"quoted\"\r\ntitle");
    n.notify_type = type;
    const auto body = send("json://127.0.0.1/", n).only().json();
    EXPECT_EQ(body["type"], name);
    EXPECT_EQ(body["message"], "say \"hi\"\nand\tbye\\");
    EXPECT_EQ(body["title"], "a \"quoted\"\r\ntitle");
  }
  // A byte that is no UTF-8 still gives a JSON document.
  EXPECT_EQ(send_text("json://127.0.0.1/", "a\xff").only().json()["message"], "a\xEF\xBF\xBD");
}

TEST(JsonWebhook, Methods) {
  struct Case {
    std::string_view query;
    tw::HttpMethod method;
  };
  const Case cases[] = {
      {"", tw::HttpMethod::Post},
      {"?method=get", tw::HttpMethod::Get},
      {"?method=HEAD", tw::HttpMethod::Head},
      {"?method=put", tw::HttpMethod::Put},
      {"?method=patch", tw::HttpMethod::Patch},
      {"?method=delete", tw::HttpMethod::Delete},
      {"?method=options", tw::HttpMethod::Options},
      {"?method=update", tw::HttpMethod::Update},
  };
  for (const auto& c : cases) {
    const std::string url = "json://127.0.0.1/m" + std::string(c.query);
    const auto sent = send_text(url, "B");
    const auto& r = sent.only();
    EXPECT_EQ(r.method(), c.method) << url;
    EXPECT_EQ(r.url(), "http://127.0.0.1/m") << url;
    // The payload travels with every method, GET and HEAD included.
    EXPECT_EQ(r.json()["message"], "B") << url;
  }
  EXPECT_EQ(tw::method_text(tw::HttpMethod::Update), "UPDATE");
}

TEST(JsonWebhook, HeaderList) {
  struct Case {
    std::string_view query;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // name, value
  };
  const Case cases[] = {
      {"?+X-Token=abc", {{"X-Token", "abc"}, {"Content-Type", "application/json"}}},
      {"?%20X-Token=abc", {{"X-Token", "abc"}}},  // "+" read as a blank counts as well
      {"?+Content-Type=text/plain", {{"Content-Type", "text/plain"}}},
      {"?+content-type=text/plain", {{"Content-Type", "text/plain"}}},
      {"?+User-Agent=mine", {{"User-Agent", "mine"}}},
      {"?+A=1&+B=2&+A=3", {{"A", "3"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    const std::string url = "json://127.0.0.1/" + std::string(c.query);
    const auto& r = send_text(url).only();
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(r.header(name), value) << url << " " << name;
      EXPECT_EQ(header_count(r, name), 1u) << url << " " << name;
    }
    EXPECT_EQ(r.url(), "http://127.0.0.1/") << url;
  }
}

TEST(JsonWebhook, BasicAuthentication) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> credentials;  // user ":" password, before base64
  };
  const Case cases[] = {
      {"json://127.0.0.1/", std::nullopt},
      {"json://me:secret@127.0.0.1/", "me:secret"},
      {"json://me@127.0.0.1/", "me:"},
      {"json://m%40e:p%3Aw%2F@127.0.0.1/", "m@e:p:w/"},
      {"json://127.0.0.1/?user=q&password=w", "q:w"},
      // The user's Authorization header gives way to the URL's credentials.
      {"json://me:pw@127.0.0.1/?+Authorization=Bearer%20x", "me:pw"},
  };
  for (const auto& c : cases) {
    const auto& r = send_text(c.url).only();
    if (!c.credentials) {
      EXPECT_FALSE(r.header("Authorization")) << c.url;
      continue;
    }
    EXPECT_EQ(r.header("Authorization"), "Basic " + tw::base64_encode(*c.credentials)) << c.url;
    EXPECT_EQ(header_count(r, "Authorization"), 1u) << c.url;
  }
  EXPECT_EQ(send_text("json://127.0.0.1/?+Authorization=Bearer%20x").only().header("Authorization"),
            "Bearer x");
}

TEST(JsonWebhook, PayloadChanges) {
  struct Case {
    std::string_view query;
    json expected;  // the payload of title T and body B with the changes applied
  };
  const json none = json::array();
  const Case cases[] = {
      {"?:title=subject",
       {{"attachments", none},
        {"message", "B"},
        {"subject", "T"},
        {"type", "info"},
        {"version", "1.0"}}},
      {"?:type=", {{"attachments", none}, {"message", "B"}, {"title", "T"}, {"version", "1.0"}}},
      {"?:source=cli",
       {{"attachments", none},
        {"message", "B"},
        {"source", "cli"},
        {"title", "T"},
        {"type", "info"},
        {"version", "1.0"}}},
      {"?:message=text",
       {{"attachments", none},
        {"text", "B"},
        {"title", "T"},
        {"type", "info"},
        {"version", "1.0"}}},
      // Applied in URL order: the title moves to a, then a moves to b.
      {"?:title=a&:a=b",
       {{"attachments", none}, {"b", "T"}, {"message", "B"}, {"type", "info"}, {"version", "1.0"}}},
      {"?:new=",
       {{"attachments", none},
        {"message", "B"},
        {"new", ""},
        {"title", "T"},
        {"type", "info"},
        {"version", "1.0"}}},
      // A move onto an existing key replaces it.
      {"?:title=version",
       {{"attachments", none}, {"message", "B"}, {"type", "info"}, {"version", "T"}}},
      // The value names the new key; it is never the new value of an existing key.
      {"?:attachments=&:version=2",
       {{"2", "1.0"}, {"message", "B"}, {"title", "T"}, {"type", "info"}}},
      {"?:Title=x",
       {{"Title", "x"},
        {"attachments", none},
        {"message", "B"},
        {"title", "T"},
        {"type", "info"},
        {"version", "1.0"}}},
  };
  for (const auto& c : cases) {
    const std::string url = "json://127.0.0.1/" + std::string(c.query);
    const auto& r = send_text(url, "B", "T").only();
    EXPECT_EQ(r.json(), c.expected) << url;
    EXPECT_EQ(r.body(), r.json().dump()) << url;
  }
}

TEST(JsonWebhook, AttachmentsInBase64) {
  auto n = tw::test::text_notification("B", "T");
  n.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", std::string("hello")));
  n.attachments.push_back(tw::attachment_from_parts("", "application/octet-stream",
                                                    std::string("\x00\xff\x10\x7f", 4)));
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", std::string("ab")));
  const auto sent = send("json://127.0.0.1/", n);
  EXPECT_TRUE(sent.results.at(0).delivered());
  const json attachments = sent.only().json()["attachments"];
  const json expected = json::array({
      {{"base64", "aGVsbG8="}, {"filename", "a.txt"}, {"mimetype", "text/plain"}},
      // Unnamed files are numbered by their place among all attachments.
      {{"base64", "AP8Qfw=="},
       {"filename", "file002.dat"},
       {"mimetype", "application/octet-stream"}},
      {{"base64", "YWI="}, {"filename", "file003.dat"}, {"mimetype", "image/png"}},
  });
  EXPECT_EQ(attachments, expected);
  // Renaming the message key leaves the attachments where they are.
  const auto moved = send("json://127.0.0.1/?:message=m", n).only().json();
  EXPECT_EQ(moved["attachments"], expected);
  EXPECT_EQ(moved["m"], "B");
}

TEST(JsonWebhook, Responses) {
  struct Case {
    std::function<void(tw::test::RecordingPlatform&)> script;
    std::optional<std::string_view> error;  // none: delivered
  };
  const Case cases[] = {
      {[](auto& p) { p.respond(200); }, std::nullopt},
      {[](auto& p) { p.respond(204); }, std::nullopt},
      {[](auto& p) { p.respond(299, "odd but fine"); }, std::nullopt},
      {[](auto& p) { p.respond(500, "boom"); }, "HTTP 500: boom"},
      {[](auto& p) { p.respond(404); }, "HTTP 404 Page not found."},
      {[](auto& p) { p.fail_send(tw::NotifyError::transient("127.0.0.1:9: Connection refused")); },
       "transport error: 127.0.0.1:9: Connection refused"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto sent = send("json://127.0.0.1/", tw::test::text_notification("B"), cases[i].script);
    ASSERT_EQ(sent.results.size(), 1u);
    const auto& result = sent.results[0];
    EXPECT_EQ(sent.requests.size(), 1u) << "case " << i;
    if (!cases[i].error) {
      EXPECT_TRUE(result.delivered()) << "case " << i;
      continue;
    }
    EXPECT_FALSE(result.delivered()) << "case " << i;
    ASSERT_EQ(result.last_outcomes.size(), 1u) << "case " << i;
    ASSERT_TRUE(result.last_outcomes[0].error) << "case " << i;
    EXPECT_EQ(result.last_outcomes[0].error->display(), *cases[i].error) << "case " << i;
  }
}

TEST(JsonWebhook, RefusedUrls) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  const Case cases[] = {
      {"json://bad_host!/", "JSON: an invalid hostname or port was specified"},
      {"json://127.0.0.1:99999/", "JSON: an invalid hostname or port was specified"},
      {"jsons://a..b/", "JSON: an invalid hostname or port was specified"},
      {"json://127.0.0.1/?method=fetch", "JSON: invalid method fetch"},
      {"json://127.0.0.1/?method=GET%20X", "JSON: invalid method GET X"},
  };
  for (const auto& c : cases) {
    tw::test::NotifyHarness h;
    const auto added = tw::add_target_url(h.notifier, c.url);
    ASSERT_FALSE(added) << c.url;
    EXPECT_TRUE(added.error().is<tw::error::Config>()) << c.url;
    EXPECT_EQ(added.error().display(), c.error) << c.url;
    EXPECT_TRUE(h.notifier.targets.empty());
  }
}

TEST(JsonWebhook, DebugMasksThePassword) {
  auto url = tw::parse_url("json://me:hunter2@h:81/p?method=get&+X-A=1&-q=2&:k=v",
                           tw::ParseOptions{.lowercase_keys = true});
  ASSERT_TRUE(url);
  auto service = sv::json_details.constructor(*url);
  ASSERT_TRUE(service);
  const std::string text = (*service)->debug();
  EXPECT_EQ(text,
            R"(Json { url: "http://h:81/p", method: Get, user: Some("me"), password: Some("***"), )"
            R"(headers: [("X-A", "1")], params: [("q", "2")], payload: [("k", "v")] })");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto bare = sv::json_details.constructor(tw::parse_url("json://h").value());
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->debug(), R"(Json { url: "http://h", method: Post, user: None, )"
                              R"(password: None, headers: [], params: [], payload: [] })");
}

TEST(JsonPayload, ExtrasOnAnyObject) {
  // The writer places the body wherever the placeholder ends up, and only there.
  json object = {{"a", std::string(tw::BODY_TEXT_PLACEHOLDER)}, {"b", "x"}};
  EXPECT_EQ(sv::insert_json_extras(object, {}, "q\""), R"({"a":"q\"","b":"x"})");
  EXPECT_EQ(sv::insert_json_extras(object, {{"a", "z"}}, "body"), R"({"b":"x","z":"body"})");
  EXPECT_EQ(sv::insert_json_extras(object, {{"a", ""}}, "body"), R"({"b":"x"})");
  EXPECT_EQ(sv::insert_json_extras(object, {{"b", "a"}}, "body"), R"({"a":"x"})");
  // A value that spells the placeholder is written as the body too.
  EXPECT_EQ(sv::insert_json_extras(object, {{"c", std::string(tw::BODY_TEXT_PLACEHOLDER)}}, "B"),
            R"({"a":"B","b":"x","c":"B"})");

  tw::PreparedMessage message;
  message.title = "T";
  message.body = "never copied";
  const json payload = sv::build_json_payload(message);
  EXPECT_EQ(payload["message"], std::string(tw::BODY_TEXT_PLACEHOLDER));
  EXPECT_EQ(payload["attachments"], json::array());
  EXPECT_EQ(payload.size(), 5u);
}

TEST(JsonRecord, Registered) {
  const tw::ServiceDetails* record = tw::static_service_for_schema("JSONS");
  ASSERT_EQ(record, &sv::json_details);
  EXPECT_EQ(tw::static_service_for_schema("json"), &sv::json_details);
  // The host position holds a real host, so logs show it.
  EXPECT_EQ(tw::redact_url("json://me:pw@127.0.0.1:8080/hook?+X=1"), "json://127.0.0.1:8080/...");
  std::vector<std::string_view> prefixes;
  for (const auto& p : record->params) prefixes.push_back(p.prefix);
  EXPECT_EQ(prefixes, (std::vector<std::string_view>{"", "+", "-", ":"}));
}

}  // namespace

}  // namespace json_test
