// The JSON gateways with Basic authorisation (ClickSend, BulkVS) and bearer tokens (D7 Networks,
// Sinch, Bird, 800.com).
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "sms_support.hpp"

namespace json_gateways_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

tw::HeaderList headers(std::initializer_list<tw::Header> list) {
  tw::HeaderList out = {{"User-Agent", "Tidewing"}};
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::string basic(std::string credentials) { return "Basic " + tw::base64_encode(credentials); }

TEST(JsonGateways, Refusals) {
  const std::string classic(25, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"clicksend://user@15550001111", "ClickSend: a ClickSend user/pass was not provided"},
      {"clicksend://:key@15550001111", "ClickSend: a ClickSend user/pass was not provided"},
      {"bulkvs://user@15551234567", "BulkVS: a BulkVS user/pass was not provided"},
      {"bulkvs://user:pass@555", "BulkVS: the Account (From) Phone # specified is invalid"},
      {"d7sms://15550001111", "D7 Networks: the D7 Networks token specified is invalid"},
      {"sinch://x1:ab@15551234567", "Sinch: an invalid Sinch Account SID was specified"},
      {"sinch://ab:x1@15551234567", "Sinch: an invalid Sinch Authentication Token was specified"},
      {"sinch://ab:cd@15551234567?region=de", "Sinch: the region specified is invalid"},
      {"sinch://ab:cd@1234",
       "Sinch: the Account (From) Phone # or Short-code specified is invalid"},
      {"sinch://ab:cd@12345678", "Sinch: the Account (From) Phone # specified is invalid"},
      {"msgbird://" + classic + "/15551234567",
       "Bird (MessageBird): classic MessageBird API keys stop working on 2026-12-31 and are not "
       "supported: create a Bird API key (bk_...)"},
      {"msgbird://key/15551234567", "Bird (MessageBird): an invalid Bird API Key was specified"},
      {"msgbird://bk_eu_abc/15551234567?category=promo",
       "Bird (MessageBird): an invalid Bird SMS category was specified"},
      {"msgbird://bk_eu_abc/555", "Bird (MessageBird): the Bird source specified is invalid"},
      {"msgbird://bk_eu_abc", "Bird (MessageBird): the Bird source specified is invalid"},
      {"eight00com://15551234567", "800.com: a 800.com Personal Access Token must be specified"},
      {"eight00com://tok@555", "800.com: the 800.com from phone number specified is invalid"},
  };
  sms::expect_refusals(cases);
}

TEST(JsonGateways, BasicAuthPlans) {
  const std::string clicksend = "https://rest.clicksend.com/v3/sms/send";
  const auto click_headers = headers(
      {{"Content-Type", "application/json; charset=utf-8"}, {"Authorization", basic("user:k%y")}});
  // The host is a target; `key` is decoded twice; "to" always carries "+".
  sms::expect_plan(
      "clicksend://user@15550001111?key=k%2525y", Carried::Json,
      {{tw::HttpMethod::Post,
        clicksend,
        click_headers,
        {{"messages", {{{"body", "hello"}, {"source", "php"}, {"to", "+15550001111"}}}}}}},
      {"15550001111"});
  const std::string bulkvs = "https://portal.bulkvs.com/api/v1.0/messageSend";
  const auto vs_headers = headers({{"Accept", "application/json"},
                                   {"Authorization", basic("user:pass")},
                                   {"Content-Type", "application/json"}});
  sms::expect_plan("bulkvs://user:pass@15551234567", Carried::Json,
                   {{tw::HttpMethod::Post,
                     bulkvs,
                     vs_headers,
                     {{"From", "15551234567"}, {"Message", "hello"}, {"To", "15551234567"}}}},
                   {"15551234567"});
  // With `from`, the host is a target list.
  sms::expect_plan("bulkvs://user:pass@15550001111?from=15551234567&batch=yes", Carried::Json,
                   {{tw::HttpMethod::Post,
                     bulkvs,
                     vs_headers,
                     {{"From", "15551234567"}, {"Message", "hello"}, {"To", {"15550001111"}}}}},
                   {"1 targets"});
}

TEST(JsonGateways, BasicAuthBatches) {
  auto click =
      sms::send_text("clicksend://user:key@15552000000/" + sms::numbers_path(2499) + "?batch=yes");
  ASSERT_TRUE(click.delivered());
  ASSERT_EQ(click.requests.size(), 3u);
  const auto fields = sms::py_fields(Carried::Json, click.requests);
  EXPECT_EQ(fields[0]["messages"].size(), 1000u);
  EXPECT_EQ(fields[1]["messages"].size(), 1000u);
  EXPECT_EQ(fields[2]["messages"].size(), 500u);
  EXPECT_EQ(fields[0]["messages"][0]["to"], "+15552000000");
  EXPECT_TRUE(click.outcomes()[2].starts_with("15551001999,15551002000,"));

  auto vs =
      sms::send_text("bulkvs://user:pass@15552000000/" + sms::numbers_path(4001) + "?batch=yes");
  EXPECT_EQ(vs.outcomes(), (std::vector<std::string>{"4000 targets", "1 targets"}));
  EXPECT_EQ(vs.requests.at(1).json()["To"], json::array({"15551004000"}));
  auto none = sms::send_text("bulkvs://user:pass@15551234567/555");
  EXPECT_EQ(none.outcomes(), std::vector<std::string>{
                                 ": invalid message: there are no valid BulkVS targets to notify"});
}

TEST(JsonGateways, BearerPlans) {
  const std::string d7 = "https://api.d7networks.com/messages/v1/send";
  auto d7_body = [](std::vector<std::string> recipients, json globals) {
    return json{{"message_globals", globals},
                {"messages",
                 {{{"content", "hello"}, {"data_coding", "auto"}, {"recipients", recipients}}}}};
  };
  // A token written as user:password is sent whole.
  sms::expect_plan("d7sms://ab:cd@15550001111?from=Alerts", Carried::Json,
                   {{tw::HttpMethod::Post, d7,
                     headers({{"Accept", "application/json"},
                              {"Authorization", "Bearer ab:cd"},
                              {"Content-Type", "application/json"}}),
                     d7_body({"15550001111"}, {{"channel", "sms"}, {"originator", "Alerts"}})}},
                   {"15550001111"});
  sms::expect_plan("d7sms://tok@15550001111/15550002222/15550003333?batch=yes&source=%2520",
                   Carried::Json,
                   {{tw::HttpMethod::Post, d7,
                     headers({{"Accept", "application/json"},
                              {"Authorization", "Bearer tok"},
                              {"Content-Type", "application/json"}}),
                     d7_body({"15550001111", "15550002222", "15550003333"}, {{"channel", "sms"}})}},
                   {"3 targets"});

  const auto sinch_headers =
      headers({{"Authorization", "Bearer cd"}, {"Content-Type", "application/json"}});
  sms::expect_plan("sinch://ab:cd@15551234567/15550001111?region=EU", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://eu.sms.api.sinch.com/xms/v1/ab/batches",
                     sinch_headers,
                     {{"body", "hello"}, {"from", "+15551234567"}, {"to", {"+15550001111"}}}}},
                   {"+15550001111"});
  sms::expect_plan("sinch://ab:cd@15551234567", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://us.sms.api.sinch.com/xms/v1/ab/batches",
                     sinch_headers,
                     {{"body", "hello"}, {"from", "+15551234567"}, {"to", {"+15551234567"}}}}},
                   {"+15551234567"});

  const auto bird_headers =
      headers({{"Authorization", "Bearer bk_EU_abc"}, {"Content-Type", "application/json"}});
  // Region from the key; only a sender in the path: the sender receives it.
  sms::expect_plan("msgbird://bk_EU_abc/15551234567?category=Marketing", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://eu.api.bird.com/v1/sms/messages",
                     bird_headers,
                     {{"category", "marketing"},
                      {"from", "+15551234567"},
                      {"text", "hello"},
                      {"to", "+15551234567"}}}},
                   {"15551234567"});
  // Targets are checked like the sender: a malformed one is dropped, not sent as written.
  sms::expect_plan("msgbird://bk_EU_abc/15551234567/%2B1%20555%20000%201111/12ab", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://eu.api.bird.com/v1/sms/messages",
                     bird_headers,
                     {{"category", "transactional"},
                      {"from", "+15551234567"},
                      {"text", "hello"},
                      {"to", "+15550001111"}}}},
                   {"15550001111"});

  const std::string body600(600, 'x');
  sms::expect_plan(
      "eight00com://tok@15551234567/15550001111", Carried::Json,
      {{tw::HttpMethod::Post,
        "https://api.800.com/message",
        headers({{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}),
        {{"message", body600}, {"recipient", "+15550001111"}, {"sender", "+15551234567"}}}},
      {"15550001111"}, body600);
}

TEST(JsonGateways, EightHundredMediaIsMultipart) {
  tw::Notification n = tw::test::text_notification("pic", "");
  n.attachments.push_back(tw::attachment_from_parts("a.png", "image/png", "PNG"));
  auto sent = sms::send("eight00com://tok@15551234567/15550001111", n);
  ASSERT_TRUE(sent.delivered());
  const auto& r = sent.requests.at(0);
  EXPECT_EQ(r.request.headers.at(1), (tw::Header{"Authorization", "Bearer tok"}));
  EXPECT_EQ(r.request.headers.size(), 3u);  // the multipart type only, no JSON type
  const auto parsed = sms::py_multipart(*r.header("Content-Type"), r.body());
  const auto& parts = parsed["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0]["name"], "sender");
  EXPECT_EQ(parts[0]["data"], "+15551234567");
  EXPECT_EQ(parts[1]["data"], "+15550001111");
  EXPECT_EQ(parts[2]["data"], "pic");
  EXPECT_EQ(parts[3]["name"], "media[]");
  EXPECT_EQ(parts[3]["filename"], "a.png");
  EXPECT_EQ(parts[3]["type"], "image/png");
}

TEST(JsonGateways, StatusesAndEmptyTargetLists) {
  struct Case {
    std::string url;
    std::uint16_t status;
    bool delivered;
  };
  const Case cases[] = {
      {"d7sms://tok@15550001111", 201, true},       {"d7sms://tok@15550001111", 202, false},
      {"sinch://ab:cd@15551234567", 201, true},     {"sinch://ab:cd@15551234567", 202, false},
      {"msgbird://bk_eu_a/15551234567", 202, true}, {"msgbird://bk_eu_a/15551234567", 204, false},
      {"eight00com://tok@15551234567", 201, false}, {"clicksend://u:k@15550001111", 201, false},
  };
  for (const auto& c : cases) {
    auto sent = sms::send_text(c.url, "b", {},
                               [&](tw::test::RecordingPlatform& p) { p.respond(c.status); });
    EXPECT_EQ(sent.delivered(), c.delivered) << c.url << " " << c.status;
  }
  const std::pair<std::string, std::string> empty[] = {
      {"d7sms://tok@555", ": invalid message: there are no valid D7 Networks targets to notify"},
      {"sinch://ab:cd@12345", ": invalid message: there are no valid Sinch targets to notify"},
      {"msgbird://bk_eu_a/15551234567/555",
       ": invalid message: there are no valid Bird targets to notify"},
      {"eight00com://tok@15551234567/555",
       ": 800.com: there are no valid 800.com targets to notify"},
      {"clicksend://u:k@555", ": invalid message: there are no valid ClickSend targets to notify"},
  };
  for (const auto& [url, text] : empty)
    EXPECT_EQ(sms::send_text(url).outcomes(), std::vector<std::string>{text}) << url;
}

}  // namespace

}  // namespace json_gateways_test
