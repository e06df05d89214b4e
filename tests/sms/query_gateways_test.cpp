#include <gtest/gtest.h>

#include "sms_support.hpp"

namespace query_gateways_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

const tw::HeaderList kClickatellHeaders = {{"User-Agent", "Tidewing"},
                                           {"Accept", "application/json"},
                                           {"Content-Type", "application/json"}};
const tw::HeaderList kKavenegarHeaders = {{"User-Agent", "Tidewing"},
                                          {"Accept", "application/json"}};
const tw::HeaderList kAgentOnly = {{"User-Agent", "Tidewing"}};

TEST(QueryGateways, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"clickatell://%20/15550001111", "Clickatell: an invalid Clickatell API Token was specified"},
      {"clickatell://555123456@tok/15550001111",
       "Clickatell: the Account (From) Phone # specified is invalid"},
      {"kavenegar://api-key/15550001111", "Kavenegar: an invalid Kavenegar API Key was specified"},
      {"kavenegar://555@apikey/15550001111",
       "Kavenegar: the Kavenegar source specified is invalid"},
      {"smsmgr://15550001111", "SMS Manager: an invalid API Key was specified"},
      {"smsmgr://key@15550001111?gateway=fast", "SMS Manager: the Gateway specified is invalid"},
  };
  sms::expect_refusals(cases);
}

TEST(QueryGateways, Plans) {
  const std::string clickatell = "https://platform.clickatell.com/messages/http/send";
  // Without a user no "from" pair; prefixed or short items are dropped.
  sms::expect_plan(
      "clickatell://tok1/15550001111/555000111/sms:15550002222", Carried::Query,
      {{tw::HttpMethod::Get, clickatell, kClickatellHeaders,
        sms::pairs({{"apiKey", "tok1"}, {"content", "hello"}, {"to", "15550001111"}})}},
      {"15550001111"});
  sms::expect_plan("clickatell://15551234567@tok1/15550001111", Carried::Query,
                   {{tw::HttpMethod::Get, clickatell, kClickatellHeaders,
                     sms::pairs({{"apiKey", "tok1"},
                                 {"from", "15551234567"},
                                 {"content", "hello"},
                                 {"to", "15550001111"}})}},
                   {"15550001111"});
  // Kavenegar: a POST with an empty body, its fields in the query, the key in the path.
  sms::expect_plan(
      "kavenegar://15551234567@abc123/15550001111", Carried::Query,
      {{tw::HttpMethod::Post, "https://api.kavenegar.com/v1/abc123/sms/send.json",
        kKavenegarHeaders,
        sms::pairs(
            {{"receptor", "15550001111"}, {"message", "hello"}, {"sender", "15551234567"}})}},
      {"15550001111"});
  // SMS Manager takes 9-digit numbers and keeps a written "+"; the sender is cut to 11.
  sms::expect_plan("smsmgr://key@+15550001111/555000111?gateway=Economy&from=ABCDEFGHIJKLMNO",
                   Carried::Query,
                   {{tw::HttpMethod::Get, "https://http-api.smsmanager.cz/Send", kAgentOnly,
                     sms::pairs({{"apikey", "key"},
                                 {"gateway", "economy"},
                                 {"number", "+15550001111"},
                                 {"message", "hello"},
                                 {"sender", "ABCDEFGHIJK"}})},
                    {tw::HttpMethod::Get, "https://http-api.smsmanager.cz/Send", kAgentOnly,
                     sms::pairs({{"apikey", "key"},
                                 {"gateway", "economy"},
                                 {"number", "555000111"},
                                 {"message", "hello"},
                                 {"sender", "ABCDEFGHIJK"}})}},
                   {"+15550001111", "555000111"});
  auto kavenegar = sms::send_text("kavenegar://abc123/15550001111");
  EXPECT_TRUE(kavenegar.requests.at(0).body().empty());
  EXPECT_EQ(kavenegar.requests[0].url().find("sender="), std::string::npos);
}

TEST(QueryGateways, SmsManagerBatchesOf4000) {
  auto sent =
      sms::send_text("smsmanager://key@x/" + sms::numbers_path(9000) + "?batch=yes&sender=");
  ASSERT_TRUE(sent.delivered());
  EXPECT_EQ(sent.outcomes(),
            (std::vector<std::string>{"4000 targets", "4000 targets", "1000 targets"}));
  const auto fields = sms::py_fields(Carried::Query, sent.requests);
  ASSERT_EQ(fields.size(), 3u);
  ASSERT_EQ(fields[2].size(), 4u);  // no "sender" pair for an empty sender
  const std::string numbers = fields[2][2][1];
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), ';'), 999);
  EXPECT_TRUE(numbers.starts_with("15551008000;15551008001;")) << numbers.substr(0, 30);
}

TEST(QueryGateways, StatusesAndEmptyTargetLists) {
  struct Case {
    std::string url;
    std::uint16_t status;
    bool delivered;
  };
  const Case cases[] = {
      {"clickatell://tok1/15550001111", 202, true}, {"clickatell://tok1/15550001111", 201, false},
      {"kavenegar://abc/15550001111", 201, true},   {"kavenegar://abc/15550001111", 202, false},
      {"smsmgr://key@15550001111", 200, true},      {"smsmgr://key@15550001111", 202, false},
  };
  for (const auto& c : cases) {
    auto sent = sms::send_text(c.url, "b", {},
                               [&](tw::test::RecordingPlatform& p) { p.respond(c.status); });
    EXPECT_EQ(sent.delivered(), c.delivered) << c.url << " " << c.status;
  }
  const std::pair<std::string, std::string> empty[] = {
      {"clickatell://tok1/555",
       ": invalid message: there are no valid Clickatell targets to notify"},
      {"kavenegar://abc/555000111",
       ": invalid message: there are no valid Kavenegar targets to notify"},
      {"smsmgr://key@555", ": SMS Manager: there are no valid SMS Manager targets to notify"},
  };
  for (const auto& [url, text] : empty)
    EXPECT_EQ(sms::send_text(url).outcomes(), std::vector<std::string>{text}) << url;
}

}  // namespace

}  // namespace query_gateways_test
