// SendPulse: the sender forms of the constructor, the token lifetime rules, the message
// object, the one refresh after 401 and the token kept between runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "services/email/sendpulse.hpp"
#include "support/notify_harness.hpp"

namespace api_sendpulse_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;

namespace {

std::string token_reply(std::string token) {
  return json({{"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}}).dump();
}

}  // namespace

TEST(SendPulseUrl, SendersAndErrors) {
  const std::pair<std::string, std::string> errors[] = {
      {"sendpulse://example.org/id/secret/", "SendPulse: invalid ~From~ email specified"},
      {"sendpulse://me@example.org", "SendPulse: an invalid SendPulse Client ID was specified"},
      {"sendpulse://me@example.org/id%21x/secret",
       "SendPulse: an invalid SendPulse Client ID was specified"},
      {"sendpulse://me@example.org/id",
       "SendPulse: an invalid SendPulse Client Secret was specified"},
      {"sendpulse://me@example.org/id/secret?template=12x",
       "SendPulse: the SendPulse Template ID is invalid"},
  };
  for (const auto& [url, error] : errors) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
  const auto parse = [](const std::string& url) {
    auto service = tw::services::sendpulse_details.constructor(tw::parse_url(url).value());
    EXPECT_TRUE(service) << url;
    return std::unique_ptr<tw::services::SendPulse>(
        static_cast<tw::services::SendPulse*>(service->release()));
  };
  auto word = parse("sendpulse://me%20too@example.org/cid/csecret/a@example.org");
  EXPECT_EQ(word->from_addr, "me@example.org");
  EXPECT_EQ(word->client_id.expose(), "cid");
  EXPECT_EQ(word->targets, std::vector<std::string>{"a@example.org"});
  auto moved = parse(
      "sendpulse://me@cid/csecret/a@example.org?from=Ops%20<ops@example.org>&user=x@example.org");
  EXPECT_EQ(moved->from_addr, "ops@example.org");
  EXPECT_EQ(moved->client_id.expose(), "cid");
  EXPECT_EQ(moved->client_secret.expose(), "csecret");
  EXPECT_EQ(moved->targets, std::vector<std::string>{"a@example.org"});
  auto named = parse("sendpulse://me@example.org/cid/csecret?from=Night%20Ops");
  EXPECT_EQ(named->from_addr, "me@example.org");
  EXPECT_EQ(named->names.front().second, "Night Ops");
  EXPECT_EQ(named->targets, std::vector<std::string>{"me@example.org"});
  EXPECT_EQ(named->identity_parts().parts,
            (std::vector<std::string>{"sendpulse", "cid", "csecret"}));
}

TEST(SendPulseToken, Lifetimes) {
  struct Row {
    json expires;
    std::optional<std::int64_t> lifetime;  // none: fails
  };
  const Row rows[] = {{3600, 3590},    {20, std::nullopt},   {21, 11},   {100000, 3590},
                      {nullptr, 3590}, {true, std::nullopt}, {"60", 50}, {"soon", 3590},
                      {30.9, 20},      {json::array(), 3590}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires.dump());
    json body = {{"access_token", "tok"}};
    if (!row.expires.is_null()) body["expires_in"] = row.expires;
    auto grant = tw::services::read_sendpulse_token(tw::test::http_response(200, body.dump()));
    if (!row.lifetime) {
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().display(),
                "service error: SendPulse token expiry limit returned was invalid");
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().display();
    EXPECT_EQ(grant->lifetime, *row.lifetime);
  }
  const std::pair<tw::HttpResponse, std::string> failures[] = {
      {tw::test::http_response(200, "not json"),
       "service error: invalid response from SendPulse server"},
      {tw::test::http_response(200, "[1]"),
       "service error: invalid response from SendPulse server"},
      {tw::test::http_response(200, "{\"expires_in\":20}"),
       "service error: SendPulse token expiry limit returned was invalid"},
      {tw::test::http_response(200, "{\"access_token\":\"\"}"),
       "service error: SendPulse returned no access token"},
  };
  for (const auto& [response, error] : failures) {
    auto grant = tw::services::read_sendpulse_token(response);
    ASSERT_FALSE(grant) << response.body;
    EXPECT_EQ(grant.error().display(), error);
  }
}

TEST(SendPulsePlan, TokenMessageAndRefresh) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, token_reply("first"));
  h.platform->respond(200, "{\"result\":true}");
  h.platform->respond(401, "{\"error\":\"expired\"}");
  h.platform->respond(200, token_reply("second"));
  h.platform->respond(200, "{\"result\":true}");
  h.add(
      "sendpulse://me@example.org/cid/csecret/a@example.org/Bea%20<b@example.org>"
      "?cc=c@example.org,a@example.org&template=42&+code=7");
  auto n = tw::test::text_notification("<p>Hi</p>", "");
  n.input_format = tw::BodyFormat::Html;
  auto results = h.run(n);
  EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
  const auto& r = h.platform->requests;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].url(), "https://api.sendpulse.com/oauth/access_token");
  EXPECT_EQ(r[0].json(), json({{"client_id", "cid"},
                               {"client_secret", "csecret"},
                               {"grant_type", "client_credentials"}}));
  EXPECT_EQ(r[1].url(), "https://api.sendpulse.com/smtp/emails");
  EXPECT_EQ(r[1].header("Authorization"), "Bearer first");
  const json email = r[1].json()["email"];
  SCOPED_TRACE(email.dump());
  EXPECT_EQ(email["from"], json({{"email", "me@example.org"}, {"name", "Tidewing"}}));
  EXPECT_EQ(email["subject"], "<no subject>");
  EXPECT_EQ(email["text"], "Hi");
  EXPECT_EQ(email["html"], tw::base64_encode("<p>Hi</p>"));
  EXPECT_EQ(email["template"], json({{"id", 42}, {"variables", {{"code", "7"}}}}));
  EXPECT_EQ(email["to"], json::array({{{"email", "a@example.org"}}}));
  EXPECT_EQ(email["cc"], json::array({{{"email", "c@example.org"}}}));
  // The second recipient's 401 fetches one new token and repeats that send with it.
  EXPECT_EQ(r[2].json()["email"]["to"],
            json::array({{{"email", "b@example.org"}, {"name", "Bea"}}}));
  EXPECT_EQ(r[3].url(), "https://api.sendpulse.com/oauth/access_token");
  EXPECT_EQ(r[4].header("Authorization"), "Bearer second");
  EXPECT_EQ(r[4].body(), r[2].body());

  // The next run takes the stored token.
  h.platform->requests.clear();
  h.platform->respond(200, "{\"result\":true}");
  h.platform->respond(200, "{\"result\":true}");
  auto again = h.run(tw::test::text_notification("b", "t"));
  EXPECT_TRUE(again[0].delivered()) << errors_of(again[0]);
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[0].header("Authorization"), "Bearer second");
}

TEST(SendPulsePlan, SecondUnauthorizedFails) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, token_reply("first"));
  h.platform->respond(401, "{\"error\":\"no\"}");
  h.platform->respond(200, token_reply("second"));
  h.platform->respond(401, "{\"error\":\"still no\"}");
  h.add("sendpulse://me@example.org/cid/csecret/a@example.org/b@example.org");
  auto results = h.run(tw::test::text_notification("b", "t"));
  EXPECT_FALSE(results[0].delivered());
  EXPECT_NE(errors_of(results[0]).find("HTTP 401"), std::string::npos) << errors_of(results[0]);
  // The failing recipient ends the delivery: b@example.org is never sent.
  EXPECT_EQ(h.platform->requests.size(), 4u);
}

}  // namespace api_sendpulse_test
