#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "services/sms/fortysixelks.hpp"
#include "sms_support.hpp"

namespace form_gateways_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

tw::HeaderList basic_form_headers(std::string credentials, bool accept = false) {
  tw::HeaderList headers = {{"User-Agent", "Tidewing"}};
  if (accept) headers.emplace_back("Accept", "application/json");
  headers.emplace_back("Authorization", "Basic " + tw::base64_encode(credentials));
  headers.emplace_back("Content-Type", kForm);
  return headers;
}

TEST(FormGateways, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"elks://:@15551234567", "46elks: no 46elks password was specified"},
      {"elks://u@15551234567", "46elks: no 46elks password was specified"},
      {"elks://:p@15551234567", "46elks: no 46elks user was specified"},
      {"burstsms://k-1:sec1@Alerts/15550001111",
       "Burst SMS: an invalid Burst SMS API Key was specified"},
      {"burstsms://key1@Alerts/15550001111",
       "Burst SMS: an invalid Burst SMS API Secret was specified"},
      {"burstsms://key1:sec1@Alerts/15550001111?country=de",
       "Burst SMS: an invalid Burst SMS country was specified"},
      {"burstsms://key1:sec1@Alerts/15550001111?validity=abc",
       "Burst SMS: the Burst SMS Validity specified is invalid"},
      {"burstsms://key1:sec1@Alerts/15550001111?from=%2520",
       "Burst SMS: the Account Sender ID specified is invalid"},
      {"vonage://k_1:sec1@15551234567", "Vonage: an invalid Vonage API Key was specified"},
      {"vonage://key1:@15551234567", "Vonage: an invalid Vonage API Secret was specified"},
      {"vonage://key1:sec1@15551234567?ttl=19999",
       "Vonage: the Vonage TTL specified is out of range"},
      {"vonage://key1:sec1@15551234567?ttl=604800001",
       "Vonage: the Vonage TTL specified is out of range"},
      {"vonage://key1:sec1@555123456", "Vonage: the Account (From) Phone # specified is invalid"},
  };
  sms::expect_refusals(cases);
}

TEST(FormGateways, FortySixElksPlans) {
  const std::string url = "https://api.46elks.com/a1/sms";
  // A sender number and no target: the sender, as written, receives the message.
  sms::expect_plan(
      "elks://u:p@15551234567", Carried::Form,
      {{tw::HttpMethod::Post, url, basic_form_headers("u:p"),
        sms::pairs({{"to", "15551234567"}, {"from", "15551234567"}, {"message", "hello"}})}},
      {"15551234567"});
  // "+" is kept, "00" gives the bare digits, 9 digits are dropped.
  sms::expect_plan(
      "46elks://u:p@Alerts/%2B15550001111/0015550002222/555000111", Carried::Form,
      {{tw::HttpMethod::Post, url, basic_form_headers("u:p"),
        sms::pairs({{"to", "+15550001111"}, {"from", "Alerts"}, {"message", "hello"}})},
       {tw::HttpMethod::Post, url, basic_form_headers("u:p"),
        sms::pairs({{"to", "0015550002222"}, {"from", "Alerts"}, {"message", "hello"}})}},
      {"+15550001111", "0015550002222"});
  auto named = sms::send_text("elks://u:p@Alerts");
  EXPECT_TRUE(named.requests.empty());
  EXPECT_EQ(
      named.outcomes(),
      std::vector<std::string>{": invalid message: there are no valid 46elks targets to notify"});
}

TEST(FormGateways, FortySixElksNativeUrls) {
  EXPECT_EQ(sv::parse_fortysixelks_native_url(
                "https://u:p@api.46elks.com/a1/sms/?from=Alerts&to=%2B15550001111"),
            "46elks://u:p@/?from=Alerts&to=%2B15550001111");
  EXPECT_EQ(sv::parse_fortysixelks_native_url("HTTP://u:p@API.46elks.com/a1/sms?to=1\n"),
            "46elks://u:p@/?to=1");
  EXPECT_FALSE(sv::parse_fortysixelks_native_url("https://u:p@api.46elks.com/a1/sms/"));
  EXPECT_FALSE(sv::parse_fortysixelks_native_url("https://u:p@api.46elksXcom/a1/sms?to=1"));
}

TEST(FormGateways, BurstSmsPlansAndBatches) {
  const std::string url = "https://api.transmitsms.com/send-sms.json";
  auto form = [](std::string to) {
    return sms::pairs(
        {{"countrycode", "nz"}, {"message", "hello"}, {"from", "Alerts"}, {"to", to}});
  };
  sms::expect_plan(
      "burstsms://key1:sec1@Alerts/15550001111/15550002222?country=NZ&validity=60", Carried::Form,
      {{tw::HttpMethod::Post, url, basic_form_headers("key1:sec1", true), form("15550001111")},
       {tw::HttpMethod::Post, url, basic_form_headers("key1:sec1", true), form("15550002222")}},
      {"15550001111", "15550002222"});
  auto batch =
      sms::send_text("burstsms://key1:sec1@Alerts/" + sms::numbers_path(1200) + "?batch=yes");
  ASSERT_TRUE(batch.delivered());
  ASSERT_EQ(batch.requests.size(), 3u);
  const auto fields = sms::py_fields(Carried::Form, batch.requests);
  std::vector<std::size_t> sizes;
  for (const auto& f : fields) {
    const std::string to = f.back()[1];
    sizes.push_back(std::count(to.begin(), to.end(), ',') + 1);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(batch.outcomes().at(2), fields[2].back()[1]);
  EXPECT_EQ(sms::send_text("burstsms://key1:sec1@Alerts/" + sms::numbers_path(12)).requests.size(),
            12u);
  auto none = sms::send_text("burstsms://key1:sec1@Alerts/555");
  EXPECT_EQ(none.outcomes(),
            std::vector<std::string>{
                ": invalid message: there are no valid Burst SMS targets to notify"});
}

TEST(FormGateways, VonagePlans) {
  const std::string url = "https://rest.nexmo.com/sms/json";
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"}, {"Content-Type", std::string(kForm)}};
  auto form = [](std::string ttl, std::string to) {
    return sms::pairs({{"api_key", "key1"},
                       {"api_secret", "sec1"},
                       {"ttl", ttl},
                       {"from", "15551234567"},
                       {"text", "hello"},
                       {"to", to}});
  };
  sms::expect_plan("vonage://key1:sec1@15551234567/15550001111?ttl=604800000", Carried::Form,
                   {{tw::HttpMethod::Post, url, headers, form("604800000", "15550001111")}},
                   {"15550001111"});
  // An unreadable TTL is the default; no target sends to the sender.
  sms::expect_plan("nexmo://15551234567?key=key1&secret=sec1&ttl=soon", Carried::Form,
                   {{tw::HttpMethod::Post, url, headers, form("900000", "15551234567")}},
                   {"15551234567"});
}

}  // namespace

}  // namespace form_gateways_test
