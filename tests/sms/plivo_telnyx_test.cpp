#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "sms_support.hpp"

namespace plivo_telnyx_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

const std::string kPlivoId = "MA0123456789ABCDEFGH";               // 20 characters
const std::string kPlivoToken = "tok0123456789abcdef0123456789a";  // 30 characters
const std::string kPlivo = "plivo://" + kPlivoId + "@" + kPlivoToken;
const std::string kPlivoUrl = "https://api.plivo.com/v1/Account/" + kPlivoId + "/Message/";

tw::HeaderList plivo_headers() {
  return {{"User-Agent", "Tidewing"},
          {"Authorization", "Basic " + tw::base64_encode(kPlivoId + ":" + kPlivoToken)},
          {"Content-Type", "application/json"}};
}

json plivo_body(std::string dst, std::string src = "+15551234567") {
  return {{"dst", std::move(dst)}, {"src", std::move(src)}, {"text", "hello"}};
}

const tw::HeaderList kTelnyxHeaders = {{"User-Agent", "Tidewing"},
                                       {"Authorization", "Bearer KEY1"},
                                       {"Accept", "application/json"},
                                       {"Content-Type", "application/json"}};

json telnyx_body(std::string to, std::optional<std::string> profile = {}) {
  json body = {{"from", "+15551234567"}, {"text", "hello"}, {"to", std::move(to)}};
  if (profile) body["messaging_profile_id"] = *profile;
  return body;
}

TEST(PlivoTelnyx, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"plivo://MA0123456789ABCDEFG@" + kPlivoToken + "/15551234567",
       "Plivo: the Plivo authentication ID specified is invalid"},
      {"plivo://" + kPlivoId + "@" + std::string(51, 'a') + "/15551234567",
       "Plivo: the Plivo authentication token specified is invalid"},
      {kPlivo + "/555123456", "Plivo: the Plivo source specified is invalid"},
      {kPlivo, "Plivo: the Plivo source specified is invalid"},
      {"telnyx://15551234567", "Telnyx: an invalid Telnyx API Key was specified"},
      {"telnyx://KEY1@555", "Telnyx: the Account (From) Phone # specified is invalid"},
  };
  sms::expect_refusals(cases);
}

TEST(PlivoTelnyx, Plans) {
  sms::expect_plan(kPlivo + "/15551234567/15550001111/555", Carried::Json,
                   {{tw::HttpMethod::Post, kPlivoUrl, plivo_headers(), plivo_body("+15550001111")}},
                   {"+15550001111"});
  // No target: the sender's own number; with `token` in the query the host is the sender.
  sms::expect_plan("plivo://" + kPlivoId + "@15551234567?token=" + kPlivoToken, Carried::Json,
                   {{tw::HttpMethod::Post, kPlivoUrl, plivo_headers(), plivo_body("+15551234567")}},
                   {"+15551234567"});
  sms::expect_plan("plivo://" + kPlivoId + "@" + kPlivoToken + "?from=15551234567", Carried::Json,
                   {{tw::HttpMethod::Post, kPlivoUrl, plivo_headers(), plivo_body("+15551234567")}},
                   {"+15551234567"});
  sms::expect_plan("telnyx://KEY1@15551234567/15550001111?profile=p-1", Carried::Json,
                   {{tw::HttpMethod::Post, "https://api.telnyx.com/v2/messages", kTelnyxHeaders,
                     telnyx_body("+15550001111", "p-1")}},
                   {"15550001111"});
  // A blank profile is left out; no target sends to the sender.
  sms::expect_plan("telnyx://15551234567?key=KEY1&profile=%2520", Carried::Json,
                   {{tw::HttpMethod::Post, "https://api.telnyx.com/v2/messages", kTelnyxHeaders,
                     telnyx_body("+15551234567")}},
                   {"15551234567"});
}

TEST(PlivoTelnyx, PlivoBatchesJoinNumbersWithAngleBrackets) {
  auto sent = sms::send_text(kPlivo + "/15551234567/" + sms::numbers_path(25) + "?batch=yes");
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto fields = sms::py_fields(Carried::Json, sent.requests);
  std::string first;
  for (int i = 0; i < 20; ++i) first += (i ? "<+1555" : "+1555") + std::to_string(1000000 + i);
  EXPECT_EQ(fields[0]["dst"], first);
  const std::string second = fields[1]["dst"];
  EXPECT_EQ(std::count(second.begin(), second.end(), '<'), 4);
  EXPECT_EQ(sent.outcomes().at(0), first);
  EXPECT_EQ(sms::send_text(kPlivo + "/15551234567/" + sms::numbers_path(25)).requests.size(), 25u);
}

TEST(PlivoTelnyx, StatusesAndEmptyTargetLists) {
  struct Case {
    std::string url;
    std::uint16_t status;
    bool delivered;
  };
  const Case cases[] = {
      {kPlivo + "/15551234567/15550001111", 202, true},
      {kPlivo + "/15551234567/15550001111", 204, false},
      {"telnyx://KEY1@15551234567/15550001111", 200, true},
      {"telnyx://KEY1@15551234567/15550001111", 201, false},
  };
  for (const auto& c : cases) {
    auto sent = sms::send_text(c.url, "hello", {},
                               [&](tw::test::RecordingPlatform& p) { p.respond(c.status); });
    EXPECT_EQ(sent.delivered(), c.delivered) << c.url << " " << c.status;
  }
  auto plivo = sms::send_text(kPlivo + "/15551234567/555");
  EXPECT_TRUE(plivo.requests.empty());
  EXPECT_EQ(plivo.outcomes(), std::vector<std::string>{
                                  ": invalid message: there are no valid Plivo targets to notify"});
  auto telnyx = sms::send_text("telnyx://KEY1@15551234567/555");
  EXPECT_TRUE(telnyx.requests.empty());
  EXPECT_EQ(telnyx.outcomes(),
            std::vector<std::string>{": Telnyx: there are no valid Telnyx targets to notify"});
}

}  // namespace

}  // namespace plivo_telnyx_test
