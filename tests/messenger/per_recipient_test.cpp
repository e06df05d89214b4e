// The messengers of one request per recipient: WhatsApp, Signal API, Evolution API, Threema
// Gateway, Viber, Line, WeCom Bot, Feishu, Lark and QQ Push.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "core/registry.hpp"
#include "messenger_support.hpp"
#include "services/messenger/evolution.hpp"
#include "services/messenger/feishu.hpp"
#include "services/messenger/lark.hpp"
#include "services/messenger/line.hpp"
#include "services/messenger/qq.hpp"
#include "services/messenger/signalapi.hpp"
#include "services/messenger/threema.hpp"
#include "services/messenger/viber.hpp"
#include "services/messenger/wecombot.hpp"
#include "services/messenger/whatsapp.hpp"

namespace per_recipient_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace mt = tidewing::test::messenger;
using mt::expect_json;
using mt::Headers;
using mt::labels;
using nlohmann::json;

namespace {

struct Refusal {
  std::string url;
  std::string message;
};

void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) EXPECT_EQ(mt::construct(c.url).message(), c.message) << c.url;
}

// ---- WhatsApp ----

const std::string kWhatsApp = std::string(sv::kWhatsAppApiBase) + "/v26.0/1234/messages";

TEST(WhatsApp, TextAndTemplateMessages) {
  const auto text = mt::send_text("whatsapp://tok3n@1234/15551234567", "hello");
  ASSERT_TRUE(text.delivered()) << text.first_error_text();
  ASSERT_EQ(text.requests.size(), 1u);
  const auto& r = text.requests[0];
  EXPECT_EQ(r.url(), kWhatsApp);
  EXPECT_EQ(mt::headers_of(r), (Headers{{"User-Agent", "Tidewing"},
                                        {"Accept", "application/json"},
                                        {"Authorization", "Bearer tok3n"},
                                        {"Content-Type", "application/json"}}));
  expect_json(r, {{"messaging_product", "whatsapp"},
                  {"recipient_type", "individual"},
                  {"text", {{"body", "hello"}}},
                  {"to", "+15551234567"},
                  {"type", "text"}});
  EXPECT_EQ(labels(text), (std::vector<std::string>{"+15551234567"}));

  const auto tmpl = mt::send_text("whatsapp://greet:tok3n@1234/123456789012345678@g.us", "hi");
  ASSERT_EQ(tmpl.requests.size(), 1u);
  expect_json(tmpl.requests[0],
              {{"messaging_product", "whatsapp"},
               {"recipient_type", "group"},
               {"template", {{"language", {{"code", "en_US"}}}, {"name", "greet"}}},
               {"to", "123456789012345678@g.us"},
               {"type", "template"}});
}

TEST(WhatsApp, TemplateComponents) {
  struct Case {
    std::string query;
    json parameters;
  };
  const Case cases[] = {
      // A digit key is a literal; the body and type are mapped by name.
      {"?:body=1&:type=2&:3=lit",
       {{{"text", "B"}, {"type", "text"}},
        {{"text", "warning"}, {"type", "text"}},
        {{"text", "lit"}, {"type", "text"}}}},
      {"?:1=body", {{{"text", "body"}, {"type", "text"}}}},
  };
  for (const auto& c : cases) {
    auto n = tw::test::text_notification("B");
    n.notify_type = tw::NotifyType::Warning;
    const auto sent = mt::send("whatsapp://t:tok@1234/15551234567" + c.query + "&lang=de_DE", n);
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    const auto body = sent.requests[0].json();
    EXPECT_EQ(body["template"]["language"]["code"], "de_DE");
    EXPECT_EQ(body["template"]["components"],
              (json{{{"parameters", c.parameters}, {"type", "body"}}}))
        << c.query;
  }
}

TEST(WhatsApp, Constructor) {
  const auto built = mt::construct(
      "whatsapp://t:tok@1234/12345/1234567890/%23123456789012345678?lang=fr&language=de&from=9&"
      "source=77&to=15551234567");
  ASSERT_TRUE(built.service) << built.message();
  const auto& w = built.as<sv::WhatsApp>();
  EXPECT_EQ(w.from_phone_id, "77");
  EXPECT_EQ(w.language, "de");
  EXPECT_EQ(w.targets, (std::vector<std::string>{"#123456789012345678", "+15551234567"}));
  EXPECT_EQ(built.warnings,
            (std::vector<std::string>{"WhatsApp: dropped invalid target specified"}));
  EXPECT_EQ(mt::construct("whatsapp://tok@1234/123456789012345").warnings.size(), 1u);
  const Refusal refusals[] = {
      {"whatsapp://to-k@1234/15551234567", "an invalid WhatsApp Access Token was specified"},
      {"whatsapp://to_k@1234/15551234567", "an invalid WhatsApp Access Token was specified"},
      {"whatsapp://tok@12a4/15551234567", "an invalid WhatsApp From Phone ID was specified"},
      {"whatsapp://tok@1234/15551234567?template=a%20b",
       "an invalid WhatsApp Template Name was specified"},
      {"whatsapp://t:tok@1234/15551234567?lang=en1",
       "an invalid WhatsApp Template Language Code was specified"},
      {"whatsapp://t:tok@1234/1?:1=body&:body=1",
       "the Template Component index was already assigned"},
      // A repeated key replaces its value in place, then clashes with the mapped body.
      {"whatsapp://t:tok@1234/1?:BODY=1&:1=x&:1=y",
       "the Template Component index was already assigned"},
      {"whatsapp://t:tok@1234/1?:x=1", "an invalid Template Component ID was specified"},
      {"whatsapp://t:tok@1234/1?:body=type", "an invalid Template Component Mapping was specified"},
  };
  expect_refusals(refusals);
  EXPECT_NE(mt::send_text("whatsapp://tok@1234/123")
                .first_error_text()
                .find("there are no valid WhatsApp targets to notify"),
            std::string::npos);
}

TEST(WhatsApp, Responses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;  // "" when delivered
  };
  const Case cases[] = {
      {200, "", ""},
      {201, "{}", ""},
      {401, R"({"error":{"message":"Invalid OAuth access token.","code":190}})",
       "HTTP 401: Invalid OAuth access token."},
      {400, "bad  request\nbody", "HTTP 400: bad request body"},
      {400, R"({"error":{"message":5}})", R"(HTTP 400: {"error":{"message":5}})"},
  };
  for (const auto& c : cases) {
    const auto sent =
        mt::send_text("whatsapp://tok@1234/15551234567", "x", {},
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(c.status, c.body); });
    EXPECT_EQ(sent.first_error_text(), c.error) << c.body;
  }
}

// ---- Signal API ----

TEST(SignalApi, Requests) {
  const auto own = mt::send_text("signal://127.0.0.1/15551234567", "hi ");
  ASSERT_EQ(own.requests.size(), 1u);
  EXPECT_EQ(own.requests[0].url(), "http://127.0.0.1/v2/send");
  EXPECT_EQ(mt::headers_of(own.requests[0]),
            (Headers{{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
  expect_json(own.requests[0], {{"message", "hi"},
                                {"number", "+15551234567"},
                                {"recipients", {"+15551234567"}},
                                {"text_mode", "normal"}});

  auto n = mt::with_attachments("body", {tw::attachment_from_parts("a", "text/plain", "abc")});
  n.notify_type = tw::NotifyType::Failure;
  const auto full = mt::send(
      "signals://u:p%40ss@127.0.0.1:8443/15551234567/15557654321/@grp=/%40g2/group.g3?status=yes",
      n);
  ASSERT_EQ(full.requests.size(), 4u);
  EXPECT_EQ(full.requests[0].url(), "https://127.0.0.1:8443/v2/send");
  EXPECT_EQ(full.requests[0].header("Authorization"), "Basic " + std::string("dTpwQHNz"));
  EXPECT_EQ(mt::headers_of(full.requests[0]).back().first, "Authorization");
  const auto body = full.requests[0].json();
  EXPECT_EQ(body["message"], "[!] body");
  EXPECT_EQ(body["base64_attachments"], json({"YWJj"}));
  EXPECT_EQ(labels(full),
            (std::vector<std::string>{"+15557654321", "group.grp=", "group.g2", "group.g3"}));

  const auto user_only = mt::send_text("signal://u@127.0.0.1/15551234567");
  EXPECT_EQ(user_only.requests.at(0).header("Authorization"), "Basic dTo=");
}

TEST(SignalApi, BatchesAndMarkup) {
  std::string path;
  for (int i = 0; i < 15; ++i) path += "/1555000" + std::to_string(1000 + i);
  const auto batched = mt::send_text("signal://127.0.0.1/15551234567" + path + "?batch=yes");
  ASSERT_EQ(batched.requests.size(), 2u);
  EXPECT_EQ(batched.requests[0].json()["recipients"].size(), 10u);
  EXPECT_EQ(batched.requests[1].json()["recipients"].size(), 5u);
  EXPECT_EQ(labels(batched)[1], "+15550001010,+15550001011,+15550001012,+15550001013,+15550001014");
  EXPECT_EQ(mt::send_text("signal://127.0.0.1/15551234567" + path).requests.size(), 15u);

  auto md = tw::test::text_notification("**bold** *it* a\\*b");
  md.input_format = tw::BodyFormat::Markdown;
  const auto styled = mt::send("signal://127.0.0.1/15551234567?format=markdown", md);
  ASSERT_EQ(styled.requests.size(), 1u);
  EXPECT_EQ(styled.requests[0].json()["message"], "**bold** *it* a\\*b");
  EXPECT_EQ(styled.requests[0].json()["text_mode"], "styled");
}

TEST(SignalApi, ConstructorAndResponses) {
  const auto dropped = mt::construct("signal://127.0.0.1/15551234567/12/x.y");
  ASSERT_TRUE(dropped.service);
  EXPECT_EQ(dropped.warnings,
            (std::vector<std::string>{"Signal API: dropped an invalid phone/group"}));
  EXPECT_NE(mt::send_text("signal://127.0.0.1/15551234567/12")
                .first_error_text()
                .find("there were no Signal API targets to notify"),
            std::string::npos);
  const Refusal refusals[] = {
      {"signal://127.0.0.1/", "an invalid Signal API source phone number was provided"},
      {"signal://127.0.0.1/555123", "an invalid Signal API source phone number was provided"},
  };
  expect_refusals(refusals);
  EXPECT_EQ(mt::construct("signal://127.0.0.1/x?from=15551234567").as<sv::SignalApi>().source,
            "+15551234567");
  for (const std::uint16_t status : {200, 201, 400, 401}) {
    const auto sent =
        mt::send_text("signal://127.0.0.1/15551234567", "x", {},
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(status, "nope"); });
    EXPECT_EQ(sent.delivered(), status < 300) << status;
    if (status >= 300) {
      EXPECT_EQ(sent.first_error_text(), fmt::format("HTTP {}: nope", status));
    }
  }
}

// Signal API, WhatsApp and Evolution API read `to` with the core's phone-list reader: numbers
// back to back or separated, after the path's.
TEST(PhoneLists, ToNumbersAfterThePath) {
  const std::string to = "?to=+15557654321+15550001111,15552223333";
  const std::vector<std::string> plus = {"+15557654321", "+15550001111", "+15552223333"};
  EXPECT_EQ(mt::construct("signal://127.0.0.1/15551234567" + to).as<sv::SignalApi>().targets, plus);
  std::vector<std::string> whatsapp = {"+15551234567"};
  whatsapp.insert(whatsapp.end(), plus.begin(), plus.end());
  EXPECT_EQ(mt::construct("whatsapp://tok@1234/15551234567" + to).as<sv::WhatsApp>().targets,
            whatsapp);
  EXPECT_EQ(
      mt::construct("evolution://key@127.0.0.1/inst/15551234567" + to).as<sv::Evolution>().phone,
      (std::vector<std::string>{"15551234567", "15557654321", "15550001111", "15552223333"}));
}

// ---- Evolution API ----

TEST(Evolution, Requests) {
  struct Case {
    std::string url;
    std::string request_url;
  };
  const Case cases[] = {
      {"evolution://key@127.0.0.1:80/inst/15551234567", "http://127.0.0.1/message/sendText/inst"},
      {"evolutions://key@127.0.0.1:443/inst/15551234567",
       "https://127.0.0.1/message/sendText/inst"},
      {"evolution://key@127.0.0.1:8080/my%20inst/15551234567",
       "http://127.0.0.1:8080/message/sendText/my inst"},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send_text(c.url, "hi");
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    EXPECT_EQ(sent.requests[0].url(), c.request_url);
  }
  auto md = tw::test::text_notification("**b** *i* ~~s~~");
  md.input_format = tw::BodyFormat::Markdown;
  const auto sent = mt::send("evolution://key@127.0.0.1/inst/+1 (555) 123-4567/123456789", md);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(mt::headers_of(sent.requests[0]), (Headers{{"User-Agent", "Tidewing"},
                                                       {"Content-Type", "application/json"},
                                                       {"apikey", "key"}}));
  expect_json(sent.requests[0], {{"number", "15551234567"}, {"text", "*b* _i_ ~s~"}});
  EXPECT_TRUE(sent.target_warnings().empty());
  EXPECT_EQ(mt::send_text("evolution://key@127.0.0.1/inst/15551234567", "**x**")
                .requests.at(0)
                .json()["text"],
            "**x**");
}

TEST(Evolution, ConstructorAndResponses) {
  const Refusal refusals[] = {
      {"evolution://127.0.0.1/inst/15551234567", "an invalid Evolution API key was specified"},
      {"evolution://127.0.0.1/", "an invalid Evolution API key was specified"},
      {"evolution://key@127.0.0.1/", "an invalid Evolution API instance name was specified"},
      {"evolution://key@127.0.0.1/inst/123456789",
       "no valid Evolution API phone numbers were specified"},
      {"evolution://key@127.0.0.1:99999/inst/15551234567",
       "an invalid hostname or port was specified"},
  };
  expect_refusals(refusals);
  for (const std::uint16_t status : {200, 201, 401}) {
    const auto sent =
        mt::send_text("evolution://key@127.0.0.1/inst/15551234567", "x", {},
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(status, "denied"); });
    EXPECT_EQ(sent.first_error_text(), status == 401 ? "HTTP 401: denied" : "") << status;
  }
}

// ---- Threema Gateway ----

TEST(Threema, RecipientsAndQuery) {
  const auto sent = mt::send_text(
      "threema://*GATEWAY@s3cret/15551234567/ECHOECHO/user@example.com/ECHOECHO?to=ab,15551234567",
      "a b&c");
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(labels(sent),
            (std::vector<std::string>{"15551234567", "ECHOECHO", "user@example.com"}));
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_TRUE(r.url().starts_with(std::string(sv::kThreemaApiBase) + "/send_simple?"));
  EXPECT_NE(r.url().find("text=a+b%26c"), std::string::npos) << r.url();
  EXPECT_EQ(mt::python_query(r), (Headers{{"secret", "s3cret"},
                                          {"from", "*GATEWAY"},
                                          {"text", "a b&c"},
                                          {"phone", "15551234567"}}));
  EXPECT_EQ(mt::python_query(sent.requests[1]).back(),
            (std::pair<std::string, std::string>{"to", "ECHOECHO"}));
  EXPECT_EQ(mt::python_query(sent.requests[2]).back(),
            (std::pair<std::string, std::string>{"email", "user@example.com"}));
  EXPECT_EQ(mt::headers_of(r),
            (Headers{{"User-Agent", "Tidewing"},
                     {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}));
  EXPECT_TRUE(r.body().empty());
  EXPECT_EQ(mt::construct("threema://*GATEWAY@s3cret/ECHOECHO?to=ab,12").warnings,
            (std::vector<std::string>{"Threema: dropped invalid user/email/phone specified"}));
}

TEST(Threema, Constructor) {
  const auto built = mt::construct(
      "threema://*USERXYZ@host/ECHOECH/ECHOECHO9/"
      "5551234567?from=*FROMXYZ&gwid=*GWIDXYZ&secret=%20s%20");
  ASSERT_TRUE(built.service) << built.message();
  const auto& t = built.as<sv::Threema>();
  EXPECT_EQ(t.gateway_id, "*FROMXYZ");
  EXPECT_EQ(t.secret.expose(), "s");
  EXPECT_TRUE(t.targets.empty());
  EXPECT_EQ(built.warnings.size(), 1u);
  EXPECT_EQ(mt::construct("threema://host/ECHOECHO?gwid=*GWIDXYZ").as<sv::Threema>().gateway_id,
            "*GWIDXYZ");
  const Refusal refusals[] = {
      {"threema://host/ECHOECHO", "Threema Gateway ID must be specified"},
      {"threema://*SHORT@host/ECHOECHO", "Threema Gateway ID must be 8 characters in length"},
      {"threema://*GATEWAY@%20%20/ECHOECHO", "an invalid Threema API Secret was specified"},
  };
  expect_refusals(refusals);
  EXPECT_NE(mt::send_text("threema://*GATEWAY@s/x")
                .first_error_text()
                .find("there were no Threema Gateway targets to notify"),
            std::string::npos);
}

// ---- Viber ----

const std::string kViber = std::string(sv::kViberApiBase) + "/pa/send_message";

TEST(Viber, Requests) {
  const auto sent = mt::send_text("viber://tok/rB/rA/rB?from=" + std::string(40, 'n'), "hi", {},
                                  [](tw::test::NotifyHarness& h) {
                                    h.platform->respond(200, R"({"status":0})");
                                    h.platform->respond(200, R"({"status":0})");
                                  });
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(sent.requests[0].url(), kViber);
  EXPECT_EQ(mt::headers_of(sent.requests[0]), (Headers{{"User-Agent", "Tidewing"},
                                                       {"X-Viber-Auth-Token", "tok"},
                                                       {"Content-Type", "application/json"}}));
  expect_json(sent.requests[0], {{"receiver", "rA"},
                                 {"sender", {{"name", std::string(28, 'n')}}},
                                 {"text", "hi"},
                                 {"type", "text"}});
  EXPECT_EQ(labels(sent), (std::vector<std::string>{"rA", "rB"}));

  tw::test::NotifyHarness h;
  h.notifier.asset.app_desc = std::string(30, 'd');
  h.platform->respond(200, R"({"status":0})");
  h.add("viber://host?token=tok&avatar=%20http://127.0.0.1/a.png%20");
  h.run_text("x");
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(h.platform->requests[0].json()["receiver"], "host");
  EXPECT_EQ(h.platform->requests[0].json()["sender"],
            (json{{"avatar", "http://127.0.0.1/a.png"}, {"name", std::string(28, 'd')}}));
}

TEST(Viber, Responses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"status":0})", ""},
      {200, R"({"status":0.7})", ""},
      {200, R"({"status":" -0 "})", ""},
      {200, R"({"status":false})", ""},
      {200, R"({"status":"-"})", "service error: Viber error: unknown"},
      {200, R"({"status":3,"status_message":"invalid auth token"})",
       "service error: Viber error: invalid auth token"},
      {200, R"({"status":3})", "service error: Viber error: unknown"},
      {200, R"({})", "service error: Viber error: unknown"},
      {200, "ok", "service error: invalid JSON response from Viber"},
      {200, "[0]", "service error: unexpected JSON response from Viber"},
      {500, R"({"x":1})", "HTTP 500 Internal server error."},
      {500, R"({"status_message":"down"})", "HTTP 500: down"},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send_text("viber://tok/r1", "x", {}, [&](tw::test::NotifyHarness& h) {
      h.platform->respond(c.status, c.body);
    });
    EXPECT_EQ(sent.first_error_text(), c.error) << c.body;
  }
  EXPECT_EQ(mt::construct("viber://%20").message(),
            "an invalid Viber authentication token was specified");
  EXPECT_NE(mt::send_text("viber://tok")
                .first_error_text()
                .find("there are no Viber receivers to notify"),
            std::string::npos);
}

// ---- Line ----

TEST(Line, TokenAndRecipients) {
  struct Case {
    std::string url;
    std::string token;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"line://abc/de/f=/U2/U1", "abc/de/f=", {"U1", "U2"}},
      {"line://abc=/U2/U1/U2", "abc=", {"U1", "U2"}},
      {"line://abc/U1?token=t%2Fk=", "t/k=", {"U1"}},
      {"line://abc/U1?to=U3,U2%23U1", "abc", {"U1", "U2", "U3"}},
  };
  for (const auto& c : cases) {
    const auto built = mt::construct(c.url);
    ASSERT_TRUE(built.service) << c.url << ": " << built.message();
    EXPECT_EQ(built.as<sv::Line>().token.expose(), c.token) << c.url;
    EXPECT_EQ(built.as<sv::Line>().targets, c.targets) << c.url;
  }
  EXPECT_EQ(mt::construct("line://%20/U1").message(), "an invalid Access Token was specified");
  EXPECT_NE(
      mt::send_text("line://tok").first_error_text().find("there were no Line targets to notify"),
      std::string::npos);
}

TEST(Line, Requests) {
  const auto sent = mt::send_text("line://abc/de=/U1", "hi");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url(), std::string(sv::kLineApiBase) + "/v2/bot/message/push");
  EXPECT_EQ(mt::headers_of(r), (Headers{{"User-Agent", "Tidewing"},
                                        {"Content-Type", "application/json"},
                                        {"Authorization", "Bearer abc/de="}}));
  const json icon = r.json()["messages"][0]["sender"]["iconUrl"];
  EXPECT_EQ(icon, tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 2).value());
  expect_json(r, {{"messages",
                   {{{"sender", {{"iconUrl", icon}, {"name", "Tidewing"}}},
                     {"text", "hi"},
                     {"type", "text"}}}},
                  {"to", "U1"}});
  const auto plain = mt::send_text("line://abc/U1?image=no", "hi");
  EXPECT_EQ(plain.requests.at(0).json()["messages"][0]["sender"], (json{{"name", "Tidewing"}}));
  const auto refused = mt::send_text("line://abc/U1", "hi", {}, [](tw::test::NotifyHarness& h) {
    h.platform->respond(400, "bad token");
  });
  EXPECT_EQ(refused.first_error_text(), "HTTP 400: bad token");
}

// ---- WeCom Bot, Feishu, Lark, QQ Push ----

TEST(BotHooks, NativeUrls) {
  struct Case {
    std::string_view id;
    std::string text;
    std::optional<std::string> url;
  };
  const std::string wecom = std::string(sv::kWeComApiHost);
  const std::string lark = std::string(sv::kLarkApiHost);
  const std::string qmsg = std::string(sv::kQmsgApiHost);
  const Case cases[] = {
      {"wecombot", "https://" + wecom + "/cgi-bin/webhook/send?key=ABC&a=1", "wecombot://ABC?a=1"},
      {"wecombot", "HTTP://QYAPI.WEIXIN.QQ.COM/cgi-bin/webhook/send?key=ABC", "wecombot://ABC"},
      {"wecombot", "https://qyapiXweixin.qq.com/cgi-bin/webhook/send?key=ABC", std::nullopt},
      {"lark", "https://" + lark + "/open-apis/bot/v2/hook/xyz-1", "lark://xyz-1"},
      {"lark", "HTTPS://OPEN.LARKSUITE.COM/open-apis/bot/v2/hook/xyz-1", "lark://xyz-1"},
      {"lark", "https://" + lark + "/open-apis/bot/v2/hook/xyz-1/more", std::nullopt},
      {"qq", "https://" + qmsg + "/send/KEY", "qq://KEY"},
      {"qq", "https://" + qmsg + "/v3/send/KEY", "qq://KEY"},
      {"qq", "HTTPS://QMSG.ZENDEE.CN/send/KEY", "qq://KEY"},
      {"qq", "https://" + qmsg + "/v3/send/KEY/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const tw::ServiceDetails* details = nullptr;
    for (const auto* d : tw::SERVICE_DETAILS_TABLE)
      if (d->id == c.id) details = d;
    ASSERT_TRUE(details && details->native_url) << c.id;
    EXPECT_EQ(details->native_url(c.text), c.url) << c.text;
  }
}

TEST(BotHooks, Requests) {
  struct Case {
    std::string url;
    std::string request_url;
    std::string content_type;
    std::string body;  // JSON or form text
  };
  const std::string token24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const Case cases[] = {
      {"wecombot://abc-123?key=k_1",
       "https://" + std::string(sv::kWeComApiHost) + "/cgi-bin/webhook/send?key=k_1",
       "application/json; charset=utf-8", R"({"msgtype":"text","text":{"content":"T\r\nB"}})"},
      {"feishu://Abc_DEF-123",
       "https://" + std::string(sv::kFeishuApiHost) + "/open-apis/bot/v2/hook/Abc_DEF-123/",
       "application/json", R"({"content":{"text":"T\r\nB"},"msg_type":"text"})"},
      {"lark://a1?token=b2",
       "https://" + std::string(sv::kLarkApiHost) + "/open-apis/bot/v2/hook/b2", "application/json",
       R"({"content":{"text":"T\nB"},"msg_type":"text"})"},
      {"lark://a1?token=", "https://" + std::string(sv::kLarkApiHost) + "/open-apis/bot/v2/hook/a1",
       "application/json", R"({"content":{"text":"T\nB"},"msg_type":"text"})"},
      {"qq://" + token24, "https://" + std::string(sv::kQmsgApiHost) + "/v3/send/" + token24,
       "application/x-www-form-urlencoded", "msg=T%0AB"},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send_text(c.url, "B", "T");
    ASSERT_TRUE(sent.delivered()) << c.url << ": " << sent.first_error_text();
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), c.request_url);
    EXPECT_EQ(mt::headers_of(r),
              (Headers{{"User-Agent", "Tidewing"}, {"Content-Type", c.content_type}}))
        << c.url;
    EXPECT_EQ(r.body(), c.body) << c.url;
  }
  // Lark without a title sends the body alone; a 200 whose body reports an error is delivered.
  const auto untitled = mt::send_text("lark://a1", "ok", "", [](tw::test::NotifyHarness& h) {
    h.platform->respond(200, R"({"code":19001,"msg":"param invalid"})");
  });
  EXPECT_TRUE(untitled.delivered());
  EXPECT_EQ(untitled.requests.at(0).json()["content"]["text"], "ok");
  const auto refused = mt::send_text(
      "feishu://abc", "x", "", [](tw::test::NotifyHarness& h) { h.platform->respond(403, "no"); });
  EXPECT_EQ(refused.first_error_text(), "HTTP 403: no");
}

TEST(BotHooks, Tokens) {
  const Refusal refusals[] = {
      {"wecombot://a.b", "an invalid WeCom Bot Webhook Key was specified"},
      {"wecombot://x?key=a%20b", "an invalid WeCom Bot Webhook Key was specified"},
      {"feishu://a.b", "the Feishu token specified is invalid"},
      {"lark://abc_def", "the Lark Bot Token specified is invalid"},
      {"lark://ABC-def", ""},
      {"qq://" + std::string(23, 'a'), "the QQ Push token is invalid"},
      {"qq://" + std::string(65, 'a'), "the QQ Push token is invalid"},
      {"qq://" + std::string(24, 'A'), ""},
      {"qq://x?token=" + std::string(64, 'b'), ""},
  };
  expect_refusals(refusals);
  EXPECT_EQ(mt::construct("wecombot://abc-123").as<sv::WeComBot>().debug(),
            R"(WeComBot { key: "***" })");
}

TEST(BotHooks, QmsgReplies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {200, "ok", ""},
      {200, R"({"success":true})", ""},
      {200, R"({"success":"false"})", ""},
      {200, R"({"success":false,"reason":"bad key"})",
       "service error: Qmsg refused the message: bad key"},
      {200, R"({"success":false,"reason":5,"message":"m"})",
       "service error: Qmsg refused the message: no reason"},
      {200, R"({"success":false,"message":"m"})", "service error: Qmsg refused the message: m"},
      {200, R"({"success":false})", "service error: Qmsg refused the message: no reason"},
      {502, "gateway", "HTTP 502: gateway"},
  };
  for (const auto& c : cases) {
    const auto sent =
        mt::send_text("qq://" + std::string(24, 'a'), "x", "",
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(c.status, c.body); });
    EXPECT_EQ(sent.first_error_text(), c.error) << c.body;
  }
}

}  // namespace

}  // namespace per_recipient_test
