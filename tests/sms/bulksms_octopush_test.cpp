#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "services/sms/octopush.hpp"
#include "sms_support.hpp"

namespace bulksms_octopush_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

const tw::HeaderList kBulkHeaders = {{"User-Agent", "Tidewing"},
                                     {"Authorization", "Basic " + tw::base64_encode("id:sec")},
                                     {"Content-Type", "application/json"}};
constexpr std::string_view kBulkUrl = "https://api.bulksms.com/v1/messages";

const tw::HeaderList kOctoHeaders = {{"User-Agent", "Tidewing"},
                                     {"Accept", "application/json"},
                                     {"Content-Type", "application/json; charset=utf-8"},
                                     {"api-key", "KEY"},
                                     {"api-login", "ops@example.com"},
                                     {"cache-control", "no-cache"}};
constexpr std::string_view kOctoUrl = "https://api.octopush.com/v1/public/sms-campaign/send";

json octo_body(std::vector<std::string> numbers, std::string sender = "Tidewing",
               std::string type = "sms_premium") {
  json recipients = json::array();
  for (auto& n : numbers) recipients.push_back({{"phone_number", n}});
  return {{"purpose", "alert"}, {"recipients", recipients}, {"sender", sender}, {"text", "hello"},
          {"type", type},       {"with_replies", false}};
}

TEST(BulkSmsOctopush, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"bulksms://id:sec@15550001111?from=555",
       "BulkSMS: the Account (From) Phone # specified is invalid"},
      {"bulksms://id:sec@15550001111?route=fast", "BulkSMS: the route specified is invalid"},
      {"octopush://example.com/KEY/15550001111",
       "Octopush: an invalid Octopush API Login was specified"},
      {"octopush://ops@example.com/KEY/15550001111?login=not-an-address",
       "Octopush: an invalid Octopush API Login was specified"},
      {"octopush://ops@example.com", "Octopush: an invalid Octopush API Key was specified"},
      {"octopush://ops@example.com/KEY?type=sms",
       "Octopush: the Octopush type specified is invalid"},
      {"octopush://ops@example.com/KEY?purpose=bulk",
       "Octopush: the Octopush purpose specified is invalid"},
      {"octopush://ops@example.com/KEY?sender=%2520",
       "Octopush: an invalid Octopush sender was specified"},
  };
  sms::expect_refusals(cases);
}

TEST(BulkSmsOctopush, BulkSmsPlans) {
  const json base = {{"body", "hello"},
                     {"deliveryReports", "ERRORS"},
                     {"encoding", "UNICODE"},
                     {"routingGroup", "STANDARD"}};
  json one = base;
  one["to"] = "+15551234567";
  sms::expect_plan("bulksms://id:sec@15551234567", Carried::Json,
                   {{tw::HttpMethod::Post, std::string(kBulkUrl), kBulkHeaders, one}},
                   {"+15551234567"});
  // Phones first, then groups ("@" and five digits is a group; five bare digits are dropped).
  json phone = {{"body", "hello"},        {"deliveryReports", "ERRORS"}, {"encoding", "TEXT"},
                {"from", "+15559998888"}, {"routingGroup", "PREMIUM"},   {"to", "+15550001111"}};
  json ops = phone;
  ops["to"] = {{"name", "Ops_1"}, {"type", "GROUP"}};
  json digits = phone;
  digits["to"] = {{"name", "12345"}, {"type", "GROUP"}};
  sms::expect_plan(
      "bulksms://id:sec@15550001111/@Ops_1/%4012345/"
      "12345?route=premium&unicode=no&from=15559998888",
      Carried::Json,
      {{tw::HttpMethod::Post, std::string(kBulkUrl), kBulkHeaders, phone},
       {tw::HttpMethod::Post, std::string(kBulkUrl), kBulkHeaders, ops},
       {tw::HttpMethod::Post, std::string(kBulkUrl), kBulkHeaders, digits}},
      {"+15550001111", "Ops_1", "12345"});
}

TEST(BulkSmsOctopush, BulkSmsBatchesAndPlanErrors) {
  auto sent =
      sms::send_text("bulksms://id:sec@15552000000/" + sms::numbers_path(4000) + "?batch=yes");
  ASSERT_TRUE(sent.delivered());
  EXPECT_EQ(sent.outcomes(), (std::vector<std::string>{"4000 targets", "1 targets"}));
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(sent.requests[0].json()["to"].size(), 4000u);
  EXPECT_EQ(sent.requests[1].json()["to"], json::array({"+15551003999"}));

  const std::pair<std::string, std::string> errors[] = {
      {"bulksms://id@15550001111",
       ": invalid message: there were no valid login credentials provided"},
      {"bulksms://id:sec@555", ": invalid message: there are no BulkSMS targets to notify"},
  };
  for (const auto& [url, text] : errors) {
    auto failed = sms::send_text(url);
    EXPECT_TRUE(failed.requests.empty());
    EXPECT_EQ(failed.outcomes(), std::vector<std::string>{text}) << url;
  }
}

TEST(BulkSmsOctopush, OctopushPlans) {
  sms::expect_plan(
      "octopush://ops@example.com/KEY/15550001111", Carried::Json,
      {{tw::HttpMethod::Post, std::string(kOctoUrl), kOctoHeaders, octo_body({"15550001111"})}},
      {"15550001111"}, "hello", 201);
  // With the second template the user is the sender and the password the login's local part.
  sms::expect_plan("octopush://Alerts:ops@example.com/KEY/15550001111?type=low", Carried::Json,
                   {{tw::HttpMethod::Post, std::string(kOctoUrl), kOctoHeaders,
                     octo_body({"15550001111"}, "Alerts", "sms_low_cost")}},
                   {"15550001111"}, "hello", 201);
}

TEST(BulkSmsOctopush, OctopushTypesPurposesAndBatches) {
  const std::pair<std::string_view, std::optional<std::string_view>> types[] = {
      {"low", "sms_low_cost"},   {"-", "sms_low_cost"},      {"sms_low", "sms_low_cost"},
      {"SMS_L", "sms_low_cost"}, {"premium", "sms_premium"}, {"+", "sms_premium"},
      {" smsp ", "sms_premium"}, {"sms", std::nullopt},      {"x", std::nullopt},
  };
  for (const auto& [text, type] : types) EXPECT_EQ(sv::octopush_type(text), type) << text;
  EXPECT_EQ(sms::refusal("octopush://ops@example.com/KEY/15550001111?purpose=Alert"), "");

  auto sent = sms::send_text(
      "octopush://ops@example.com/KEY/" + sms::numbers_path(1001) + "?batch=yes", "b", {},
      [](tw::test::RecordingPlatform& p) { p.respond(201).respond(200).respond(201); });
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.requests[0].json()["recipients"].size(), 500u);
  EXPECT_EQ(sent.requests[2].json()["recipients"].size(), 1u);
  const auto outcomes = sent.outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].starts_with("15551000000, 15551000001, ")) << outcomes[0];
  EXPECT_NE(outcomes[1].find("HTTP"), std::string::npos) << outcomes[1];  // 200 is refused
  EXPECT_EQ(outcomes[2], "15551001000");

  auto none = sms::send_text("octopush://ops@example.com/KEY/555");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_EQ(
      none.outcomes(),
      std::vector<std::string>{": invalid message: there are no valid Octopush targets to notify"});
}

}  // namespace

}  // namespace bulksms_octopush_test
