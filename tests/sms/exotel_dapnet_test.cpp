#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "sms_support.hpp"

namespace exotel_dapnet_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

tw::HeaderList exotel_headers(std::string user = "SID1") {
  return {{"User-Agent", "Tidewing"},
          {"Content-Type", "application/x-www-form-urlencoded"},
          {"Authorization", "Basic " + tw::base64_encode(user + ":TOK1")}};
}

const tw::HeaderList kDapnetHeaders = {
    {"User-Agent", "Tidewing"},
    {"Content-Type", "application/json; charset=utf-8"},
    {"Authorization", "Basic " + tw::base64_encode("user:pass")}};

// Distinct valid call signs: K, a digit, two letters.
std::string callsigns(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += "/";
    out += "K" + std::to_string(i % 10) + char('A' + (i / 10) % 26) + char('A' + i / 260);
  }
  return out;
}

TEST(ExotelDapnet, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"exotel://:TOK1@5551234567", "Exotel: an invalid Exotel SID was specified"},
      {"exotel://SID1@5551234567", "Exotel: an invalid Exotel API Token was specified"},
      {"exotel://SID1:TOK1@5551234567?region=eu", "Exotel: the Exotel region specified is invalid"},
      {"exotel://SID1:TOK1@5551234567?priority=x",
       "Exotel: an invalid Exotel priority was specified"},
      {"exotel://SID1:TOK1@1234567",
       "Exotel: the Account (From) Phone # / Sender ID specified is invalid"},
      {"exotel://SID1:TOK1@12345678",
       "Exotel: the Account (From) Phone # / Sender ID specified is invalid"},
      {"exotel://SID1:TOK1@A_B",
       "Exotel: the Account (From) Phone # / Sender ID specified is invalid"},
      {"dapnet://user@db0abc", "Dapnet: a Dapnet user/pass was not provided"},
      {"dapnet://:pass@db0abc", "Dapnet: a Dapnet user/pass was not provided"},
  };
  sms::expect_refusals(cases);
  for (const auto* ok : {"exotel://SID1:TOK1@x?priority=n&from=ALERTS",
                         "exotel://SID1:TOK1@x?priority=h&from=ALERTS",
                         "exotel://SID1:TOK1@x?priority=%2B&from=ALERTS",
                         "exotel://SID1:TOK1@x?priority=HIGH&from=ALERTS",
                         "exotel://SID1:TOK1@x?region=IN&from=ALERTS"})
    EXPECT_EQ(sms::refusal(ok), "") << ok;
}

TEST(ExotelDapnet, ExotelPlans) {
  const std::string send = "https://api.exotel.com/v1/Accounts/SID1/Sms/send";
  auto form = [](std::string from, std::string to, std::string priority = "normal",
                 std::string encoding = "unicode") {
    return sms::pairs({{"From", from},
                       {"Body", "hello"},
                       {"EncodingType", encoding},
                       {"Priority", priority},
                       {"To", to}});
  };
  // Only the sender: from and to that number's digits.
  sms::expect_plan(
      "exotel://SID1:TOK1@5551234567", Carried::Form,
      {{tw::HttpMethod::Post, send, exotel_headers(), form("5551234567", "5551234567")}},
      {"5551234567"});
  // A sender id and a six-digit sender are used as written; 9-digit numbers are phones.
  sms::expect_plan("exotel://SID1:TOK1@ALERTS-IN/555123456?priority=%2B&unicode=no", Carried::Form,
                   {{tw::HttpMethod::Post, send, exotel_headers(),
                     form("ALERTS-IN", "555123456", "high", "plain")}},
                   {"555123456"});
  sms::expect_plan("exotel://SID1:TOK1@123456/5551234567?apikey=KEY9&region=in", Carried::Form,
                   {{tw::HttpMethod::Post, "https://api.in.exotel.com/v1/Accounts/SID1/Sms/send",
                     exotel_headers("KEY9"), form("123456", "5551234567")}},
                   {"5551234567"});
  sms::expect_plan(
      "exotel://SID1:TOK1@555123456/5551234567", Carried::Form,
      {{tw::HttpMethod::Post, send, exotel_headers(), form("555123456", "5551234567")}},
      {"5551234567"});
}

TEST(ExotelDapnet, ExotelBatchesStatusesAndNoTargets) {
  auto sent = sms::send_text(
      "exotel://SID1:TOK1@5551234567/" + sms::numbers_path(250) + "?batch=yes", "b", {},
      [](tw::test::RecordingPlatform& p) { p.respond(200).respond(201).respond(200); });
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto fields = sms::py_fields(Carried::Form, sent.requests);
  std::vector<std::size_t> to_pairs;
  for (const auto& f : fields)
    to_pairs.push_back(
        std::count_if(f.begin(), f.end(), [](const json& p) { return p[0] == "To"; }));
  EXPECT_EQ(to_pairs, (std::vector<std::size_t>{100, 100, 50}));
  const auto outcomes = sent.outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], "100 targets");
  EXPECT_TRUE(outcomes[1].starts_with("100 targets: HTTP 201")) << outcomes[1];
  EXPECT_EQ(outcomes[2], "50 targets");

  auto none = sms::send_text("exotel://SID1:TOK1@5551234567/555");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_EQ(none.outcomes(),
            std::vector<std::string>{": Exotel: there are no valid Exotel targets to notify"});
}

TEST(ExotelDapnet, DapnetPlans) {
  const std::string calls = "http://www.hampager.de:8080/calls";
  auto call = [](std::vector<std::string> signs, bool emergency = false,
                 std::vector<std::string> groups = {"dl-all"}) {
    return json{{"callSignNames", signs},
                {"emergency", emergency},
                {"text", "hello"},
                {"transmitterGroupNames", groups}};
  };
  // One call sign with and without its SSID, in any case, is sent once; texts that are no call
  // sign (by the core's check: one or two characters, a digit, one to three more) drop.
  sms::expect_plan("dapnet://user:pass@db0abc-10/DB0ABC/12/abc", Carried::Json,
                   {{tw::HttpMethod::Post, calls, kDapnetHeaders, call({"DB0ABC"})}}, {"DB0ABC"},
                   "hello", 201);
  sms::expect_plan(
      "dapnet://user:pass@db0abc?txgroups=b,a%20a&priority=1&to=dl1abc", Carried::Json,
      {{tw::HttpMethod::Post, calls, kDapnetHeaders, call({"DB0ABC"}, true, {"a", "b"})},
       {tw::HttpMethod::Post, calls, kDapnetHeaders, call({"DL1ABC"}, true, {"a", "b"})}},
      {"DB0ABC", "DL1ABC"}, "hello", 201);
}

TEST(ExotelDapnet, DapnetPrioritiesBatchesAndStatuses) {
  const std::pair<std::string_view, bool> priorities[] = {
      {"1", true},  {"e", true},       {"emergency", true}, {"E", true},
      {"0", false}, {"normal", false}, {"urgent", false},   {"x", false},
  };
  for (const auto& [priority, emergency] : priorities) {
    auto sent = sms::send_text("dapnet://user:pass@db0abc?priority=" + std::string(priority), "b",
                               {}, [](tw::test::RecordingPlatform& p) { p.respond(201); });
    ASSERT_EQ(sent.requests.size(), 1u) << priority;
    EXPECT_EQ(sent.requests[0].json()["emergency"], emergency) << priority;
  }
  auto batch = sms::send_text(
      "dapnet://user:pass@k0zz/" + callsigns(119) + "?batch=yes", "b", {},
      [](tw::test::RecordingPlatform& p) {
        p.set_fallback([](const tw::OutgoingRequest&) { return tw::test::http_response(201); });
      });
  ASSERT_EQ(batch.requests.size(), 3u);
  EXPECT_TRUE(batch.delivered());
  EXPECT_EQ(batch.requests[0].json()["callSignNames"].size(), 50u);
  EXPECT_EQ(batch.requests[2].json()["callSignNames"].size(), 20u);
  EXPECT_EQ(batch.outcomes().at(0).substr(0, 10), "K0ZZ,K0AA,");

  auto refused = sms::send_text("dapnet://user:pass@db0abc", "b", {},
                                [](tw::test::RecordingPlatform& p) { p.respond(200); });
  EXPECT_FALSE(refused.delivered());
  auto none = sms::send_text("dapnet://user:pass@12/abc");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_EQ(none.outcomes(),
            std::vector<std::string>{": Dapnet: there are no valid Dapnet targets to notify"});
}

}  // namespace

}  // namespace exotel_dapnet_test
