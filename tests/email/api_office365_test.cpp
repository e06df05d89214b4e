// Office 365: the URL forms of both modes, token grants and caching, the sender lookup, one
// Graph message per recipient, and large attachments through upload sessions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "core/url.hpp"
#include "email/mail_check.hpp"
#include "services/email/office365.hpp"
#include "support/notify_harness.hpp"

namespace api_office365_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

const tw::services::Office365Config& config_of(const std::string& url) {
  static std::vector<std::unique_ptr<tw::NotifyService>> keep;
  auto service = tw::services::office365_details.constructor(tw::parse_url(url).value());
  EXPECT_TRUE(service) << url << ": " << (service ? "" : service.error().display());
  keep.push_back(std::move(service.value()));
  return *static_cast<tw::services::Office365&>(*keep.back()).config;
}

std::string token_reply(std::string token, int expires = 3600, std::string refresh = "") {
  json body = {{"access_token", token}, {"expires_in", expires}, {"token_type", "Bearer"}};
  if (!refresh.empty()) body["refresh_token"] = refresh;
  return body.dump();
}

std::string pair_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "<none>";
}

}  // namespace

TEST(Office365Url, FormsAndChecks) {
  const auto& org =
      config_of("azure://ops@example.org/tenant1/client-1/S1/S2/a@example.org/b@example.org");
  EXPECT_FALSE(org.personal);
  EXPECT_EQ(org.tenant, "tenant1");
  EXPECT_EQ(org.client_id, "client-1");
  EXPECT_EQ(org.secret.expose(), "S1/S2");
  EXPECT_EQ(org.targets, (std::vector<std::pair<std::string, std::string>>{{"", "b@example.org"},
                                                                           {"", "a@example.org"}}));
  const auto& personal = config_of("azure://ops@example.org/tenant1/client-1/S1?mode=Personal");
  EXPECT_TRUE(personal.personal);
  EXPECT_FALSE(personal.tenant);
  EXPECT_EQ(personal.client_id, "tenant1");
  EXPECT_EQ(personal.secret.expose(), "client-1/S1");
  const auto& consumer = config_of("o365://me@outlook.com/client-1/refresh-token");
  EXPECT_TRUE(consumer.personal);
  EXPECT_EQ(consumer.targets,
            (std::vector<std::pair<std::string, std::string>>{{"", "me@outlook.com"}}));
  const auto& object = config_of(
      "azure://3f2504e0-4f89-11d3-9a0c-0305e82c3301/t/c/s?cc=a@x.org,a@x.org&bcc=a@x.org");
  EXPECT_TRUE(object.source_is_object_id);
  EXPECT_TRUE(object.targets.empty());
  EXPECT_EQ(object.cc, std::vector<std::string>{"a@x.org"});
  EXPECT_EQ(object.bcc, std::vector<std::string>{"a@x.org"});
  EXPECT_EQ(tw::services::OFFICE365_CONSUMER_DOMAINS.size(), 88u);

  const std::pair<std::string, std::string> errors[] = {
      {"azure://ops@example.org/tenant1/client_1/secret",
       "Office 365: an invalid Office 365 Client OAuth2 ID was specified"},
      {"azure://ops@example.org/tenant1/client-1?oauth_secret=%20%20",
       "Office 365: an invalid Office 365 Client OAuth2 Secret was specified"},
      {"azure://ops@example.org/client-1/secret?oauth_id=client-2&tenant=bad_tenant",
       "Office 365: an invalid Office 365 Tenant was specified"},
      {"azure://someone/client-1/secret?mode=personal",
       "Office 365: a valid source email address is required for personal mode"},
  };
  for (const auto& [url, error] : errors) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
}

TEST(Office365Plan, OrganisationSendAndCachedToken) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, token_reply("tok-1"));
  h.platform->respond(202);
  h.platform->respond(202);
  h.add(
      "azure://ops-desk/tenant1/client-1/secret/a@example.org/b@example.org"
      "?cc=Cy%20<c@example.org>,a@example.org,both@example.org&bcc=both@example.org&savesent=no"
      "&reply_to=r@example.org&from=ops@example.org");
  auto results = h.run_text("<p>hi</p>", "Subject");
  EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
  const auto& r = h.platform->requests;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].url(), "https://login.microsoftonline.com/tenant1/oauth2/v2.0/token");
  EXPECT_EQ(r[0].form(), (Pairs{{"grant_type", "client_credentials"},
                                {"client_id", "client-1"},
                                {"client_secret", "secret"},
                                {"scope", "https://graph.microsoft.com/.default"}}));
  EXPECT_EQ(r[1].url(), "https://graph.microsoft.com/v1.0/users/ops@example.org/sendMail");
  EXPECT_EQ(r[1].header("Authorization"), "Bearer tok-1");
  const json message = r[1].json()["message"];
  SCOPED_TRACE(message.dump());
  EXPECT_EQ(r[1].json()["saveToSentItems"], "false");
  EXPECT_EQ(message["subject"], "Subject");
  EXPECT_EQ(message["body"], json({{"content", "<p>hi</p>"}, {"contentType", "HTML"}}));
  EXPECT_EQ(message["from"],
            json({{"emailAddress", {{"address", "ops@example.org"}, {"name", "Tidewing"}}}}));
  EXPECT_EQ(message["replyTo"], json::array({{{"emailAddress", {{"address", "r@example.org"}}}}}));
  EXPECT_EQ(message["toRecipients"],
            json::array({{{"emailAddress", {{"address", "b@example.org"}}}}}));
  EXPECT_EQ(message["ccRecipients"],
            json::array({{{"emailAddress", {{"address", "c@example.org"}, {"name", "Cy"}}}},
                         {{"emailAddress", {{"address", "a@example.org"}}}}}));
  EXPECT_EQ(message["bccRecipients"],
            json::array({{{"emailAddress", {{"address", "both@example.org"}}}}}));
  EXPECT_FALSE(r[2].json()["message"].contains("ccRecipients") &&
               r[2].json()["message"]["ccRecipients"].dump().find("a@example.org") !=
                   std::string::npos);

  // The token is kept in memory: a second run sends without asking again.
  h.platform->requests.clear();
  h.platform->respond(202);
  h.platform->respond(202);
  auto again = h.run_text("x", "y");
  EXPECT_TRUE(again[0].delivered()) << errors_of(again[0]);
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[0].header("Authorization"), "Bearer tok-1");
}

TEST(Office365Plan, SenderLookup) {
  const std::string url =
      "azure://3f2504e0-4f89-11d3-9a0c-0305e82c3301/tenant1/client-1/secret/a@example.org";
  tw::test::NotifyHarness h;
  h.platform->respond(200, token_reply("tok"));
  h.platform->respond(200, json({{"mail", nullptr},
                                 {"userPrincipalName", "upn@example.org"},
                                 {"displayName", "The Ops"}})
                               .dump());
  h.platform->respond(202);
  h.add(url);
  auto results = h.run_text("b", "t");
  EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[1].method(), tw::HttpMethod::Get);
  EXPECT_EQ(h.platform->requests[1].url(),
            "https://graph.microsoft.com/v1.0/users/3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(h.platform->requests[2].json()["message"]["from"],
            json({{"emailAddress", {{"address", "upn@example.org"}, {"name", "The Ops"}}}}));
  // Stored: the next run needs no lookup.
  h.platform->requests.clear();
  h.platform->respond(202);
  h.run_text("b", "t");
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(h.platform->requests[0].json()["message"]["from"]["emailAddress"]["address"],
            "upn@example.org");

  tw::test::NotifyHarness failed;
  failed.platform->respond(200, token_reply("tok"));
  failed.platform->respond(404, "{}");
  failed.add(url);
  auto refused = failed.run_text("b", "t");
  EXPECT_NE(errors_of(refused[0]).find("the Office 365 object id could not be resolved"),
            std::string::npos)
      << errors_of(refused[0]);

  tw::test::NotifyHarness plain;
  plain.platform->respond(200, token_reply("tok"));
  plain.platform->respond(404, "{}");
  plain.platform->respond(202);
  plain.add("azure://ops-account/tenant1/client-1/secret/a@example.org");
  auto sent = plain.run_text("b", "t");
  EXPECT_TRUE(sent[0].delivered()) << errors_of(sent[0]);
  ASSERT_EQ(plain.platform->requests.size(), 3u);
  EXPECT_FALSE(plain.platform->requests[2].json()["message"].contains("from"));

  tw::test::NotifyHarness denied;
  denied.platform->respond(401, "{}");
  denied.add("azure://ops@example.org/tenant1/client-1/secret");
  auto auth = denied.run_text("b", "t");
  EXPECT_NE(errors_of(auth[0]).find("token: service error: Office 365 authentication failed"),
            std::string::npos)
      << errors_of(auth[0]);
}

TEST(Office365Plan, PersonalRefreshTokenRotates) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, token_reply("tok-1", 11, "rotated-1"));
  h.platform->respond(202);
  h.add("o365://me@outlook.com/client-1/initial-refresh");
  auto first = h.run_text("b", "t");
  EXPECT_TRUE(first[0].delivered()) << errors_of(first[0]);
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[0].url(),
            "https://login.microsoftonline.com/consumers/oauth2/v2.0/token");
  EXPECT_EQ(pair_value(h.platform->requests[0].form(), "refresh_token"), "initial-refresh");
  EXPECT_EQ(pair_value(h.platform->requests[0].form(), "scope"),
            "https://graph.microsoft.com/Mail.Send offline_access");
  EXPECT_EQ(h.platform->requests[1].url(), "https://graph.microsoft.com/v1.0/me/sendMail");
  // The access token lived 1 s; the next token request sends the rotated refresh token.
  h.platform->fake_env()->advance(std::chrono::seconds(5));
  h.platform->requests.clear();
  h.platform->respond(200, token_reply("tok-2"));
  h.platform->respond(202);
  auto second = h.run_text("b", "t");
  EXPECT_TRUE(second[0].delivered()) << errors_of(second[0]);
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(pair_value(h.platform->requests[0].form(), "refresh_token"), "rotated-1");
}

TEST(Office365Plan, AttachmentsInlineAndUploaded) {
  struct Row {
    std::size_t size;
    std::vector<std::string> ranges;  // empty: inline
    std::string upload_url;
  };
  const Row rows[] = {
      {3145728, {}, ""},
      {3145729, {"bytes 0-3145728/3145729"}, "https://graph.microsoft.com/up/1"},
      {12000000,
       {"bytes 0-5242879/12000000", "bytes 5242880-10485759/12000000",
        "bytes 10485760-11999999/12000000"},
       "https://upload.example.net/session?sig=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    auto n = tw::test::text_notification("b", "t");
    n.attachments.push_back(
        tw::attachment_from_parts("big.bin", "application/zip", std::string(row.size, 'z')));
    tw::test::NotifyHarness h;
    h.platform->respond(200, token_reply("tok"));
    if (row.ranges.empty()) {
      h.platform->respond(202);
    } else {
      h.platform->respond(201, json({{"id", "draft-7"}}).dump());
      h.platform->respond(200, json({{"uploadUrl", row.upload_url}}).dump());
      for (std::size_t i = 0; i < row.ranges.size(); ++i)
        h.platform->respond(i + 1 == row.ranges.size() ? 201 : 200);
      h.platform->respond(202);
    }
    h.add("azure://ops@example.org/tenant1/client-1/secret/a@example.org");
    auto results = h.run(n);
    EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
    const auto& r = h.platform->requests;
    if (row.ranges.empty()) {
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[1].json()["message"]["attachments"][0]["name"], "big.bin");
      continue;
    }
    ASSERT_EQ(r.size(), 4 + row.ranges.size());
    EXPECT_EQ(r[1].url(), "https://graph.microsoft.com/v1.0/users/ops@example.org/messages");
    EXPECT_FALSE(r[1].json()["message"].contains("attachments"));
    EXPECT_EQ(r[2].url(),
              "https://graph.microsoft.com/v1.0/users/ops@example.org/messages/draft-7/attachments/"
              "createUploadSession");
    EXPECT_EQ(r[2].json(), json({{"AttachmentItem",
                                  {{"attachmentType", "file"},
                                   {"contentType", "application/zip"},
                                   {"name", "big.bin"},
                                   {"size", row.size}}}}));
    std::size_t total = 0;
    for (std::size_t i = 0; i < row.ranges.size(); ++i) {
      const auto& chunk = r[3 + i];
      EXPECT_EQ(chunk.method(), tw::HttpMethod::Put);
      EXPECT_EQ(chunk.url(), row.upload_url);
      EXPECT_EQ(chunk.header("Content-Range"), row.ranges[i]);
      total += chunk.body().size();
      // The token goes to the Graph host only.
      EXPECT_EQ(chunk.header("Authorization").has_value(),
                row.upload_url.starts_with("https://graph.microsoft.com/"));
    }
    EXPECT_EQ(total, row.size);
    EXPECT_EQ(r.back().url(),
              "https://graph.microsoft.com/v1.0/users/ops@example.org/messages/draft-7/send");
  }
}

TEST(Office365Plan, TheTokenGoesOnlyToTheGraphOriginOverHttps) {
  struct Row {
    std::string upload_url;
    bool token;
  };
  const Row rows[] = {
      {"https://graph.microsoft.com/up/1", true},
      {"https://GRAPH.microsoft.com:443/up/1", true},
      {"http://graph.microsoft.com/up/1", false},
      {"https://graph.microsoft.com:8443/up/1", false},
      {"https://graph.microsoft.com.example.net/up/1", false},
      {"https://graph.microsoft.com@example.net/up/1", false},
      {"https://outlook.office.com/api/v2.0/sessions/1?authtoken=x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.upload_url);
    auto n = tw::test::text_notification("b", "t");
    n.attachments.push_back(
        tw::attachment_from_parts("big.bin", "application/zip", std::string(3145729, 'z')));
    tw::test::NotifyHarness h;
    h.platform->respond(200, token_reply("tok"));
    h.platform->respond(201, json({{"id", "draft-7"}}).dump());
    h.platform->respond(200, json({{"uploadUrl", row.upload_url}}).dump());
    h.platform->respond(201);
    h.platform->respond(202);
    h.add("azure://ops@example.org/tenant1/client-1/secret/a@example.org");
    auto results = h.run(n);
    EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
    const auto& r = h.platform->requests;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[3].url(), row.upload_url);
    EXPECT_EQ(r[3].header("Authorization"),
              row.token ? std::optional<std::string>("Bearer tok") : std::nullopt);
    // The Graph requests themselves always carry it.
    for (std::size_t i : {1u, 2u, 4u}) EXPECT_EQ(r[i].header("Authorization"), "Bearer tok");
  }
}

TEST(Office365Plan, FailureRows) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::string>> answers;  // after the token
    std::size_t attachment;
    std::string error;
  };
  const std::string big(3145729, 'z');
  const Row rows[] = {
      {"send refused", {{503, "{}"}}, 0, "HTTP 503: Office 365 delivery failed"},
      {"draft without id", {{201, "{}"}}, big.size(), "Email Draft ID could not be retrieved"},
      {"no upload session",
       {{201, "{\"id\":\"d\"}"}, {400, "{}"}},
       big.size(),
       "could not prepare Office 365 attachment session"},
      {"session without url",
       {{201, "{\"id\":\"d\"}"}, {200, "{\"uploadUrl\":\"\"}"}},
       big.size(),
       "could not prepare Office 365 attachment session"},
      {"chunk refused",
       {{201, "{\"id\":\"d\"}"},
        {200, "{\"uploadUrl\":\"https://graph.microsoft.com/u\"}"},
        {500, "{}"}},
       big.size(),
       "could not upload Office 365 attachment"},
      {"draft send refused",
       {{201, "{\"id\":\"d\"}"},
        {200, "{\"uploadUrl\":\"https://graph.microsoft.com/u\"}"},
        {201, "{}"},
        {400, "{}"}},
       big.size(),
       "could not send drafted Office 365 email"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tw::test::NotifyHarness h;
    h.platform->respond(200, token_reply("tok"));
    for (const auto& [status, body] : row.answers) h.platform->respond(status, body);
    h.add("azure://ops@example.org/tenant1/client-1/secret/a@example.org/b@example.org");
    auto n = tw::test::text_notification("b", "t");
    if (row.attachment) n.attachments.push_back(tw::attachment_from_parts("f", "x/y", big));
    auto results = h.run(n);
    EXPECT_FALSE(results[0].delivered());
    EXPECT_NE(errors_of(results[0]).find(row.error), std::string::npos) << errors_of(results[0]);
    // The failing first recipient (b: path recipients are taken from the end) ends the
    // delivery: nothing goes to the second.
    for (const auto& r : h.platform->requests)
      if (r.body().find("a@example.org") != std::string::npos)
        ADD_FAILURE() << "the second recipient was sent";
  }
}

}  // namespace api_office365_test
