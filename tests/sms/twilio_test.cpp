#include "services/sms/twilio.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/url.hpp"
#include "sms_support.hpp"

namespace twilio_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;
using Mode = sv::Twilio::Mode;

namespace {

constexpr std::string_view kAuth = "twilio://ACabc123:tok9@";

tw::Result<sv::Twilio> parse(std::string_view url) {
  auto parsed = tw::parse_url(url);
  EXPECT_TRUE(parsed) << url;
  return sv::parse_twilio_url(*parsed);
}

std::string url(std::string_view rest) { return std::string(kAuth) + std::string(rest); }

TEST(TwilioUrl, SendersTargetsAndMethods) {
  struct Case {
    std::string url;
    std::string source;
    std::vector<std::pair<Mode, std::string>> targets;
    sv::Twilio::Method method = sv::Twilio::Method::Sms;
    Mode mode = Mode::Text;
  };
  const Case cases[] = {
      {url("15551234567"), "+15551234567", {}},
      {url("12345/15550001111"), "12345", {{Mode::Text, "+15550001111"}}},
      {url("123456"), "123456", {}},
      // a target of 9 digits is dropped, one of 10 is sent with "+"
      {url("15551234567/555000111/5550001111"), "+15551234567", {{Mode::Text, "+5550001111"}}},
      // a WhatsApp sender makes every target WhatsApp
      {url("x/15550001111?from=whatsapp:%2B15551234567"),
       "+15551234567",
       {{Mode::WhatsApp, "+15550001111"}},
       sv::Twilio::Method::Sms,
       Mode::WhatsApp},
      // prefixes whatsapp, WA and w, any other prefix is a text target
      {url("15551234567/WA:15550001111/w:15550002222/sms:15550003333?to=whatsapp:15550004444"),
       "+15551234567",
       {{Mode::WhatsApp, "+15550001111"},
        {Mode::WhatsApp, "+15550002222"},
        {Mode::Text, "+15550003333"},
        {Mode::WhatsApp, "+15550004444"}}},
      // with a call only the WhatsApp target is dropped
      {url("15551234567/w:15550001111/15550002222?method=c"),
       "+15551234567",
       {{Mode::Text, "+15550002222"}},
       sv::Twilio::Method::Call},
      // a short code takes no WhatsApp target
      {url("12345/w:15550001111"), "12345", {}},
      // source wins over from; sid and token replace the user and password
      {"twilio://ACbad:bad!@1?from=15550009999&source=15551234567&sid=AC1&token=t2",
       "+15551234567",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto twilio = parse(c.url);
    ASSERT_TRUE(twilio) << twilio.error().display();
    EXPECT_EQ(twilio->source, c.source);
    EXPECT_EQ(twilio->targets, c.targets);
    EXPECT_EQ(twilio->method, c.method);
    EXPECT_EQ(twilio->default_mode, c.mode);
  }
}

TEST(TwilioUrl, RefusedWithTheirTexts) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"twilio://BC1:tok@15551234567", "an invalid Twilio Account SID was specified"},
      {"twilio://AC1:@15551234567", "an invalid Twilio Authentication Token was specified"},
      {"twilio://AC1:to-k@15551234567", "an invalid Twilio Authentication Token was specified"},
      {url("15551234567?method=text"), "the Twilio notification method specified is invalid"},
      {url("15551234567?method=calls"), "the Twilio notification method specified is invalid"},
      {url("x?from=w:15551234567&method=call"),
       "the notification method Call is not valid along message mode Whatsapp"},
      {url("1234"), "the Account (From) Phone # or Short-code specified is invalid"},
      {url("x?from=%20"), "the Account (From) Phone # or Short-code specified is invalid"},
      {url("1234567"), "the Account (From) Phone # specified is invalid"},
      {url("5551234567"), "the Account (From) Phone # specified is invalid"},
  };
  for (const auto& [u, text] : cases)
    EXPECT_EQ(sms::refusal(u), "Twilio: " + std::string(text)) << u;
}

TEST(TwilioUrl, ApiKeyOnlyWhenItLooksLikeOne) {
  auto with = parse(url("15551234567?apikey=SKab12"));
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->apikey);
  EXPECT_EQ(with->apikey->expose(), "SKab12");
  auto without = parse(url("15551234567?apikey=XYab12"));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->apikey);
  EXPECT_EQ(with->debug().find("SKab12"), std::string::npos);
  EXPECT_EQ(with->debug().find("ACabc123"), std::string::npos);
}

TEST(TwilioPlan, OneFormRequestPerTargetWithBasicAuth) {
  auto sent =
      sms::send_text(url("15551234567/15550001111/15550002222?apikey=SKab12"), "body", "title");
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://api.twilio.com/2010-04-01/Accounts/ACabc123/Messages.json");
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                  {"Accept", "application/json"},
                                  {"Authorization", "Basic " + tw::base64_encode("SKab12:tok9")},
                                  {"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(r.request.headers, headers);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sms::py_form(r.body()),
            (Pairs{{"Body", "title\r\nbody"}, {"From", "+15551234567"}, {"To", "+15550001111"}}));
  EXPECT_EQ(sms::py_form(sent.requests[1].body()).at(2).second, "+15550002222");
  EXPECT_EQ(sent.outcomes(), (std::vector<std::string>{"+15550001111", "+15550002222"}));
}

TEST(TwilioPlan, WhatsAppAndSelfDelivery) {
  auto sent = sms::send_text(url("x?from=whatsapp:15551234567"));
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto form = sms::py_form(sent.requests[0].body());
  EXPECT_EQ(form.at(1).second, "whatsapp:+15551234567");
  EXPECT_EQ(form.at(2).second, "whatsapp:+15551234567");
  // The SID is the Basic user without an API key.
  EXPECT_EQ(sent.requests[0].header("Authorization"),
            "Basic " + tw::base64_encode("ACabc123:tok9"));
}

TEST(TwilioPlan, CallsCarryTwimlOfSayElements) {
  auto sent = sms::send_text(url("15551234567/15550001111?method=call"), "hi", "A & B");
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].url(),
            "https://api.twilio.com/2010-04-01/Accounts/ACabc123/Calls.json");
  const auto form = sms::py_form(sent.requests[0].body());
  ASSERT_EQ(form.at(0).first, "Twiml");
  EXPECT_EQ(form.at(0).second, "<Response><Say>A &amp; B</Say><Say>hi</Say></Response>");
  const std::string says = sms::python(
      "import sys, json, xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(sys.stdin.read())\n"
      "print(json.dumps([root.tag] + [e.text for e in root.findall('Say')]))\n",
      form.at(0).second);
  EXPECT_EQ(nlohmann::json::parse(says), nlohmann::json({"Response", "A & B", "hi"}));

  // A body that is a TwiML document of its own is sent as written.
  const std::string own = "<Response><Play>x</Play></Response>";
  auto raw = sms::send_text(url("15551234567/15550001111?method=call"), own);
  EXPECT_EQ(sms::py_form(raw.requests.at(0).body()).at(0).second, own);
}

TEST(TwilioPlan, NoTargetErrors) {
  // A short code cannot text itself; a call without a target would place no call.
  for (const auto& u : {url("12345/555"), url("15551234567?method=call")}) {
    auto sent = sms::send_text(u);
    EXPECT_FALSE(sent.delivered()) << u;
    EXPECT_TRUE(sent.requests.empty());
    EXPECT_EQ(sent.outcomes(),
              (std::vector<std::string>{
                  ": invalid message: there are no valid Twilio targets to notify"}));
  }
}

TEST(TwilioPlan, StatusesJudgedPerTarget) {
  auto sent = sms::send_text(
      url("15551234567/15550001111/15550002222/15550003333"), "b", "",
      [](tw::test::RecordingPlatform& p) { p.respond(201).respond(202, "nope").respond(200); });
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto outcomes = sent.outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], "+15550001111");
  EXPECT_NE(outcomes[1].find("202"), std::string::npos) << outcomes[1];
  EXPECT_EQ(outcomes[2], "+15550003333");
}

}  // namespace

}  // namespace twilio_test
