#include "services/sms/ringcentral.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "core/target.hpp"
#include "core/url.hpp"
#include "sms_support.hpp"

namespace ringcentral_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;
using nlohmann::json;

namespace {

constexpr std::string_view kBasic = "ringc://15551234567:pass@client_1/secret-2";
constexpr std::string_view kTokenUrl = "https://platform.ringcentral.com/restapi/oauth/token";
constexpr std::string_view kRevokeUrl = "https://platform.ringcentral.com/restapi/oauth/revoke";
constexpr std::string_view kSmsUrl =
    "https://platform.ringcentral.com/restapi/v1.0/account/~/extension/~/sms";

tw::Result<sv::RingCentral> parse(std::string_view url) {
  auto parsed = tw::parse_url(url);
  EXPECT_TRUE(parsed) << url;
  return sv::parse_ringcentral_url(*parsed);
}

json token_reply(json expires_in = 3600) {
  json reply = {{"access_token", "AT-1"}};
  if (!expires_in.is_null()) reply["expires_in"] = expires_in;
  return reply;
}

TEST(RingCentralUrl, BothFormsModesAndTargets) {
  struct Case {
    std::string url;
    bool jwt;
    std::string source;
    std::vector<std::string> targets;
    std::string token;
  };
  const std::string jwt61(61, 'j');
  const Case cases[] = {
      {std::string(kBasic), false, "15551234567", {}, "pass"},
      {std::string(kBasic) + "/15550001111/555000111",
       false,
       "15551234567",
       {"15550001111"},
       "pass"},
      // without a password the token is the user and the sender the next path item
      {"ringc://pass@client_1/secret-2/15551234567/15550001111?to=15550002222",
       false,
       "15551234567",
       {"15550001111", "15550002222"},
       "pass"},
      // `to` lists cut at "," and ";", numbers also written back to back.
      {"ringc://pass@c/s/15551234567?to=15550001111%3B15550002222,%2B15550003333%2B15550004444",
       false,
       "15551234567",
       {"15550001111", "15550002222", "15550003333", "15550004444"},
       "pass"},
      {"ringc://" + std::string(60, 'p') + "@c/s/15551234567",
       false,
       "15551234567",
       {},
       std::string(60, 'p')},
      {"ringc://" + jwt61 + "@c/s/15551234567", true, "15551234567", {}, jwt61},
      {std::string(kBasic) + "?mode=JW&token=a.b-c", true, "15551234567", {}, "a.b-c"},
      {"ringc://" + jwt61 + "@c/s/15551234567?mode=b", false, "15551234567", {}, jwt61},
      // source wins over from; env prefixes of prod pass
      {std::string(kBasic) + "?from=15550009999&source=15550008888&env=P",
       false,
       "15550008888",
       {},
       "pass"},
      {std::string(kBasic) + "?env=PROD", false, "15551234567", {}, "pass"},
      {std::string(kBasic) + "?env=prod", false, "15551234567", {}, "pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto rc = parse(c.url);
    ASSERT_TRUE(rc) << rc.error().display();
    EXPECT_EQ(rc->jwt, c.jwt);
    EXPECT_EQ(rc->source, c.source);
    EXPECT_EQ(rc->targets, c.targets);
    EXPECT_EQ(rc->token.expose(), c.token);
  }
}

TEST(RingCentralUrl, RefusedWithTheirTexts) {
  const std::string sandbox =
      "the RingCentral sandbox (platform.devtest.ringcentral.com) was retired on 2025-01-01; "
      "remove ?env= to use production";
  const std::string base(kBasic);
  const std::pair<std::string, std::string> cases[] = {
      {"ringc://15551234567:pass@client_1", "an invalid RingCentral Client Secret was specified"},
      {base + "?mode=x", "an invalid RingCentral Authentication Mode was specified"},
      {"ringc://15551234567:pass@client.1/s", "an invalid RingCentral Client ID was specified"},
      {base + "?secret=s%2Fx", "an invalid RingCentral Client Secret was specified"},
      {"ringc://" + std::string(61, 'j') + "!@c/s/15551234567",
       "an invalid RingCentral JWT Token was specified"},
      {"ringc://pass@client_1/secret-2", "the RingCentral source (From) phone # is invalid"},
      {"ringc://555123456:pass@client_1/s", "the RingCentral source (From) phone # is invalid"},
      {base + "?env=s", sandbox},
      {base + "?env=sandbox", sandbox},
      // The URL parser trims query values, so a blank value reaches the check only escaped twice.
      {base + "?env=%2520", "an invalid RingCentral environment was specified"},
      {base + "?env=test", "an invalid RingCentral environment was specified"},
  };
  for (const auto& [u, text] : cases) EXPECT_EQ(sms::refusal(u), "RingCentral: " + text) << u;
}

TEST(RingCentralUrl, IdentityAndDebugKeepSecretsOut) {
  auto rc = parse(std::string(kBasic) + "/15550001111");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->identity_parts().parts,
            (std::vector<std::string>{"ringc", "client_1", "secret-2", "pass", "15551234567"}));
  const std::string debug = rc->debug();
  EXPECT_EQ(debug.find("secret-2"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("pass"), std::string::npos) << debug;
  EXPECT_NE(debug.find("client_1"), std::string::npos) << debug;
}

TEST(RingCentralPlan, LogsInSendsAndRevokesAtTeardown) {
  tw::test::NotifyHarness h;
  h.platform->respond_json(200, token_reply());
  h.add(std::string(kBasic) + "/15550001111/15550002222");
  auto results = h.run_text("hello");
  ASSERT_TRUE(results.at(0).delivered());
  auto& requests = h.platform->requests;
  ASSERT_EQ(requests.size(), 3u);

  const auto& login = requests[0];
  EXPECT_EQ(login.url(), kTokenUrl);
  const tw::HeaderList login_headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Authorization", "Basic " + tw::base64_encode("client_1:secret-2")},
      {"User-Agent", "Tidewing"},
      {"Accept", "application/json"}};
  EXPECT_EQ(login.request.headers, login_headers);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sms::py_form(login.body()), (Pairs{{"grant_type", "password"},
                                               {"username", "+15551234567"},
                                               {"password", "pass"},
                                               {"access_token_ttl", "3600"},
                                               {"refresh_token_ttl", "604800"}}));

  const auto& send = requests[1];
  EXPECT_EQ(send.url(), kSmsUrl);
  const tw::HeaderList send_headers = {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer AT-1"},
                                       {"User-Agent", "Tidewing"},
                                       {"Accept", "application/json"}};
  EXPECT_EQ(send.request.headers, send_headers);
  EXPECT_EQ(send.json(), (json{{"from", {{"phoneNumber", "+15551234567"}}},
                               {"text", "hello"},
                               {"to", json::array({{{"phoneNumber", "+15550001111"}}})}}));
  EXPECT_TRUE(sms::py_sorted_compact(send.body()));
  EXPECT_EQ(requests[2].json()["to"][0]["phoneNumber"], "+15550002222");

  const auto store = h.notifier.targets.at(0).state->store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get_text("access_token"), "AT-1");

  tw::run_sync(tw::close_notifier(h.notifier));
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].url(), kRevokeUrl);
  EXPECT_EQ(requests[3].header("Authorization"), "Basic " + tw::base64_encode("client_1:secret-2"));
  EXPECT_EQ(sms::py_form(requests[3].body()), (Pairs{{"token", "AT-1"}}));
  EXPECT_FALSE(store->get_text("access_token"));
}

TEST(RingCentralPlan, JwtGrantAndSelfDelivery) {
  const std::string jwt(70, 'k');
  auto sent =
      sms::send_text("ringc://" + jwt + "@c/s/15551234567", "b", "",
                     [](tw::test::RecordingPlatform& p) { p.respond_json(200, token_reply()); });
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      sms::py_form(sent.requests[0].body()),
      (Pairs{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}}));
  // No targets: the sender receives its own message.
  EXPECT_EQ(sent.requests[1].json()["to"][0]["phoneNumber"], "+15551234567");
}

TEST(RingCentralPlan, SplitBodyLogsInOnce) {
  auto sent =
      sms::send_text(std::string(kBasic) + "?overflow=split", std::string(300, 'x'), "",
                     [](tw::test::RecordingPlatform& p) { p.respond_json(200, token_reply()); });
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.requests[0].url(), kTokenUrl);
  EXPECT_EQ(sent.requests[1].url(), kSmsUrl);
  EXPECT_EQ(sent.requests[2].url(), kSmsUrl);
  EXPECT_EQ(sent.requests[2].header("Authorization"), "Bearer AT-1");
}

TEST(RingCentralPlan, TokenWithoutExpiryIsUsedButNotKept) {
  tw::test::NotifyHarness h;
  h.platform->respond_json(200, token_reply(nullptr));
  h.add(std::string(kBasic));
  ASSERT_TRUE(h.run_text("b").at(0).delivered());
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[1].header("Authorization"), "Bearer AT-1");
  EXPECT_FALSE(h.notifier.targets.at(0).state->store()->get_text("access_token"));
  tw::run_sync(tw::close_notifier(h.notifier));
  EXPECT_EQ(h.platform->requests.size(), 2u);  // nothing to revoke
}

TEST(RingCentralPlan, LoginReplies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;  // "" when the message goes out
  };
  const Case cases[] = {
      {200, R"({"access_token":"AT","expires_in":"3600"})",
       "RingCentral login returned a bad expiry"},
      {200, R"({"expires_in":3600})", "RingCentral login returned no access token"},
      {200, R"({"access_token":"","expires_in":3600})",
       "RingCentral login returned no access token"},
      {200, R"(["AT"])", "RingCentral login returned no access token"},
      {200, "not json", "RingCentral login returned no access token"},
      {200, R"({"access_token":12,"expires_in":1.5})", ""},
      {401, "denied", "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto sent = sms::send_text(std::string(kBasic), "b", "", [&](tw::test::RecordingPlatform& p) {
      p.respond(c.status, c.body);
    });
    if (c.error.empty()) {
      EXPECT_TRUE(sent.delivered());
      ASSERT_EQ(sent.requests.size(), 2u);
      EXPECT_EQ(sent.requests[1].header("Authorization"), "Bearer 12");
      continue;
    }
    EXPECT_FALSE(sent.delivered());
    EXPECT_EQ(sent.requests.size(), 1u);
    const auto outcomes = sent.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_NE(outcomes[0].find(c.error), std::string::npos) << outcomes[0];
  }
}

TEST(RingCentralPlan, AttachmentsMakeAnMms) {
  tw::Notification n = tw::test::text_notification("pic", "");
  n.attachments.push_back(
      tw::attachment_from_parts("a.png", "image/png", std::string("PNG\x01", 4)));
  n.attachments.push_back(tw::attachment_from_parts("b.txt", "text/plain", "two"));
  auto sent = sms::send(std::string(kBasic) + "/15550001111", n,
                        [](tw::test::RecordingPlatform& p) { p.respond_json(200, token_reply()); });
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto& mms = sent.requests[1];
  EXPECT_EQ(mms.url(), "https://platform.ringcentral.com/restapi/v1.0/account/~/extension/~/mms");
  EXPECT_EQ(mms.request.headers.at(0), (tw::Header{"Authorization", "Bearer AT-1"}));
  const auto parsed = sms::py_multipart(*mms.header("Content-Type"), mms.body());
  ASSERT_TRUE(parsed["multipart"].get<bool>());
  const auto& parts = parsed["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "json");
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(parts[0]["type"], "application/json");
  EXPECT_EQ(json::parse(parts[0]["data"].get<std::string>())["to"][0]["phoneNumber"],
            "+15550001111");
  EXPECT_EQ(parts[1]["name"], "attachment");
  EXPECT_EQ(parts[1]["filename"], "a.png");
  EXPECT_EQ(parts[1]["type"], "image/png");
  EXPECT_EQ(parts[2]["filename"], "b.txt");
  EXPECT_EQ(parts[2]["data"], "two");
}

TEST(RingCentralPlan, FailedTargetAndFailedRevocation) {
  tw::test::NotifyHarness h;
  h.platform->respond_json(200, token_reply()).respond(200).respond(500, "down").respond(500);
  h.add(std::string(kBasic) + "/15550001111/15550002222");
  auto results = h.run_text("b");
  EXPECT_FALSE(results.at(0).delivered());
  ASSERT_EQ(results[0].last_outcomes.size(), 2u);
  EXPECT_EQ(results[0].last_outcomes[0].label, "15550001111");
  EXPECT_FALSE(results[0].last_outcomes[0].error);
  EXPECT_TRUE(results[0].last_outcomes[1].error);
  // The revocation fails; the token is gone all the same and closing reports nothing.
  tw::run_sync(tw::close_notifier(h.notifier));
  ASSERT_EQ(h.platform->requests.size(), 4u);
  EXPECT_EQ(h.platform->requests[3].url(), kRevokeUrl);
  EXPECT_FALSE(h.notifier.targets.at(0).state->store()->get_text("access_token"));
}

}  // namespace

}  // namespace ringcentral_test
