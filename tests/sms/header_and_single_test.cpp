// The API-key header gateways (seven, httpSMS) and the single-request ones (MSG91, Free-Mobile).
#include <gtest/gtest.h>

#include "core/notify_type.hpp"
#include "sms_support.hpp"

namespace header_and_single_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

const tw::HeaderList kSevenHeaders = {{"Accept", "application/json"},
                                      {"SentWith", "Tidewing"},
                                      {"X-Api-Key", "KEY"},
                                      {"Content-Type", "application/json"}};
const tw::HeaderList kHttpSmsHeaders = {
    {"User-Agent", "Tidewing"}, {"x-api-key", "KEY"}, {"Content-Type", "application/json"}};
const tw::HeaderList kMsg91Headers = {
    {"User-Agent", "Tidewing"}, {"authkey", "auth1"}, {"Content-Type", "application/json"}};
constexpr std::string_view kMsg91Url = "https://control.msg91.com/api/v5/flow/";

TEST(HeaderAndSingle, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"httpsms://15551234567", "httpSMS: an invalid API Key was specified"},
      {"httpsms://KEY@555123456", "httpSMS: the Account (From) Phone # specified is invalid"},
      {"msg91://tpl@auth-1/15550001111",
       "MSG91: an invalid MSG91 Authentication Key was specified"},
      {"msg91://t.1@auth1/15550001111", "MSG91: an invalid MSG91 Template ID was specified"},
      {"freemobile://secret",
       "Free-Mobile: a FreeMobile user and password combination was not provided"},
      {"freemobile://user@",
       "Free-Mobile: a FreeMobile user and password combination was not provided"},
  };
  sms::expect_refusals(cases);
  EXPECT_EQ(sms::refusal("msg91://my%20template@auth1/15550001111"), "");
}

TEST(HeaderAndSingle, SevenAndHttpSmsPlans) {
  // No User-Agent: the program's name travels in SentWith; "flash" is a JSON true; the label is
  // sent as written, escape included; every target gets "+".
  sms::expect_plan("seven://KEY/%2B15550001111/15550002222?flash=yes&label=a%2525b&from=Alerts",
                   Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://gateway.seven.io/api/sms",
                     kSevenHeaders,
                     {{"flash", true},
                      {"from", "Alerts"},
                      {"label", "a%25b"},
                      {"text", "hello"},
                      {"to", "+15550001111"}}},
                    {tw::HttpMethod::Post,
                     "https://gateway.seven.io/api/sms",
                     kSevenHeaders,
                     {{"flash", true},
                      {"from", "Alerts"},
                      {"label", "a%25b"},
                      {"text", "hello"},
                      {"to", "+15550002222"}}}},
                   {"15550001111", "15550002222"});
  // An empty label is not sent.
  sms::expect_plan("seven://KEY/15550001111?label=", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://gateway.seven.io/api/sms",
                     kSevenHeaders,
                     {{"text", "hello"}, {"to", "+15550001111"}}}},
                   {"15550001111"}, "hello", 201);
  sms::expect_plan("httpsms://KEY@15551234567", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://api.httpsms.com/v1/messages/send",
                     kHttpSmsHeaders,
                     {{"content", "hello"}, {"from", "+15551234567"}, {"to", "+15551234567"}}}},
                   {"15551234567"});
}

TEST(HeaderAndSingle, SevenAndHttpSmsStatusesAndEmptyTargets) {
  auto seven = sms::send_text("seven://KEY/15550001111", "b", {},
                              [](tw::test::RecordingPlatform& p) { p.respond(202); });
  EXPECT_FALSE(seven.delivered());
  EXPECT_EQ(sms::send_text("seven://KEY/555").outcomes(),
            std::vector<std::string>{": seven: there were no seven targets to notify"});
  EXPECT_EQ(sms::send_text("httpsms://KEY@15551234567/555").outcomes(),
            std::vector<std::string>{": httpSMS: there are no valid httpSMS targets to notify"});
}

TEST(HeaderAndSingle, Msg91VariablesPerRecipient) {
  struct Case {
    std::string query;
    json variables;  // what every recipient carries besides "mobiles"
  };
  const Case cases[] = {
      {"", {{"body", "hello"}, {"type", "info"}}},
      {"?:name=Ops", {{"body", "hello"}, {"name", "Ops"}, {"type", "info"}}},
      {"?:body=text", {{"text", "hello"}, {"type", "info"}}},
      {"?:type=", {{"body", "hello"}}},
      {"?:mobiles=phone", {{"body", "hello"}, {"type", "info"}}},
      {"?:name=A&:other=1&:name=B",
       {{"body", "hello"}, {"name", "B"}, {"other", "1"}, {"type", "info"}}},
      // A rename to the variable's own name leaves it as it is.
      {"?:body=body", {{"body", "hello"}, {"type", "info"}}},
  };
  for (const auto& c : cases) {
    json recipients = json::array();
    for (const auto* number : {"15550001111", "15550002222", "15550003333"}) {
      json r = c.variables;
      r["mobiles"] = number;
      recipients.push_back(r);
    }
    // One request without a label: its one outcome is unlabelled.
    sms::expect_plan("msg91://tpl_1@auth1/15550001111/15550002222/15550003333" + c.query,
                     Carried::Json,
                     {{tw::HttpMethod::Post,
                       std::string(kMsg91Url),
                       kMsg91Headers,
                       {{"recipients", recipients}, {"short_url", 0}, {"template_id", "tpl_1"}}}},
                     {""});
  }
}

TEST(HeaderAndSingle, Msg91TypeShortUrlAndFailure) {
  tw::Notification n = tw::test::text_notification("b");
  n.notify_type = tw::NotifyType::Warning;
  auto sent = sms::send("msg91://tpl@auth1/15550001111?short_url=yes", n);
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto body = sent.requests[0].json();
  EXPECT_EQ(body["short_url"], 1);
  EXPECT_TRUE(body["short_url"].is_number());
  EXPECT_EQ(body["recipients"][0]["type"], "warning");

  auto refused = sms::send_text("msg91://tpl@auth1/15550001111/15550002222", "b", {},
                                [](tw::test::RecordingPlatform& p) { p.respond(201); });
  EXPECT_FALSE(refused.delivered());
  EXPECT_EQ(refused.requests.size(), 1u);
  EXPECT_EQ(
      sms::send_text("msg91://tpl@auth1/555").outcomes(),
      std::vector<std::string>{": invalid message: there are no valid MSG91 targets to notify"});
}

TEST(HeaderAndSingle, FreeMobile) {
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}};
  // The password of the user information wins over the host; without one the host is it.
  sms::expect_plan("freemobile://user:pw@anyhost", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://smsapi.free-mobile.fr/sendmsg",
                     headers,
                     {{"msg", "hello"}, {"pass", "pw"}, {"user", "user"}}}},
                   {""});
  sms::expect_plan("freemobile://user@hostpw", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://smsapi.free-mobile.fr/sendmsg",
                     headers,
                     {{"msg", "hello"}, {"pass", "hostpw"}, {"user", "user"}}}},
                   {""});
}

}  // namespace

}  // namespace header_and_single_test
