// Brevo and MailerSend, one shape with a table of differences: constructor errors, bodies,
// attachments, headers and accepted statuses of each kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "services/email/transactional_mail.hpp"
#include "support/notify_harness.hpp"

namespace api_brevo_mailersend_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;

namespace {

std::vector<std::string> header_names(const tw::test::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.request.headers) names.push_back(name);
  return names;
}

}  // namespace

TEST(BrevoMailerSendUrl, ConfigurationErrors) {
  const std::pair<std::string, std::string> rows[] = {
      {"brevo://xkeysib-1:me@exa_mple..org", "Brevo: an invalid hostname or port was specified"},
      {"brevo://:me@example.org", "Brevo: no API key specified"},
      {"brevo://xkeysib-1@example.org", "Brevo: no from email specified"},
      {"brevo://bad%2Fkey:me@example.org", "Brevo: an invalid Brevo API Key was specified"},
      {"brevo://key:%3C%3E@example.org", "Brevo: invalid ~From~ email specified"},
      {"brevo://key:me@example.org?reply=nobody", "Brevo: an invalid Brevo Reply To was specified"},
      {"mailersend://bad%2Fkey:me@example.org",
       "MailerSend: an invalid MailerSend API Key was specified"},
      {"mailersend://key:%3C%3E@example.org",
       "MailerSend: invalid MailerSend From email specified"},
      {"mailersend://key:me@example.org?reply=nobody",
       "MailerSend: an invalid MailerSend Reply To was specified"},
  };
  for (const auto& [url, error] : rows) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
}

TEST(BrevoMailerSendPlan, KindsDiffer) {
  struct Row {
    std::string url;
    std::string request_url;
    std::vector<std::string> headers;
    std::string sender_key, html_key, text_key, attachments_key, reply_key;
    json attachment;
  };
  const Row rows[] = {
      {"brevo://xkeysib-1:me@example.org/a@example.org?cc=a@example.org,c@example.org,"
       "both@example.org&bcc=both@example.org&reply=r@example.org",
       "https://api.brevo.com/v3/smtp/email",
       {"User-Agent", "Accept", "api-key", "Content-Type"},
       "sender",
       "htmlContent",
       "textContent",
       "attachment",
       "replyTo",
       {{"content", "QQ=="}, {"name", "file001.txt"}}},
      {"mailersend://mlsn.1:me@example.org/a@example.org?cc=a@example.org,c@example.org,"
       "both@example.org&bcc=both@example.org&reply=r@example.org",
       "https://api.mailersend.com/v1/email",
       {"User-Agent", "Content-Type", "Accept", "Authorization"},
       "from",
       "html",
       "text",
       "attachments",
       "reply_to",
       {{"content", "QQ=="}, {"disposition", "attachment"}, {"filename", "file001.dat"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto n = tw::test::text_notification("a b\n<c>", "");
    n.input_format = tw::BodyFormat::Text;
    n.attachments.push_back(tw::attachment_from_parts("", "text/plain", std::string("A")));
    tw::test::NotifyHarness h;
    h.add(row.url);
    auto results = h.run(n);
    ASSERT_EQ(h.platform->requests.size(), 1u);
    EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
    const auto& r = h.platform->requests[0];
    EXPECT_EQ(r.url(), row.request_url);
    EXPECT_EQ(header_names(r), row.headers);
    const json body = r.json();
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(body.value(row.sender_key, json()), json({{"email", "me@example.org"}}));
    EXPECT_EQ(body.value("subject", json()), "<no subject>");
    EXPECT_EQ(body.value(row.text_key, json()), "a b\n<c>");
    EXPECT_EQ(body.value(row.html_key, json()), "a&nbsp;b<br/>&lt;c&gt;");
    EXPECT_EQ(body.value(row.attachments_key, json()), json::array({row.attachment}));
    EXPECT_EQ(body.value(row.reply_key, json()), json({{"email", "r@example.org"}}));
    EXPECT_EQ(body.value("to", json()), json::array({{{"email", "a@example.org"}}}));
    EXPECT_EQ(body.value("cc", json()), json::array({{{"email", "c@example.org"}}}));
    EXPECT_EQ(body.value("bcc", json()), json::array({{{"email", "both@example.org"}}}));
  }
}

TEST(BrevoMailerSendPlan, HtmlBodiesStatusesAndNames) {
  auto html = tw::test::text_notification("<p>Hello <b>there</b></p>", "T");
  html.input_format = tw::BodyFormat::Html;
  tw::test::NotifyHarness h;
  h.platform->respond(201);
  h.platform->respond(201);
  h.add("brevo://key:me@example.org");
  h.add("mailersend://key:me@example.org?reply=");
  auto results = h.run(html);
  ASSERT_EQ(h.platform->requests.size(), 2u);
  std::map<std::string, bool> delivered;
  for (const auto& r : results) delivered[r.service_id] = r.delivered();
  EXPECT_TRUE(delivered["brevo"]);
  EXPECT_FALSE(delivered["mailersend"]);
  for (const auto& r : h.platform->requests) {
    const json body = r.json();
    const bool brevo = r.url().find("brevo") != std::string::npos;
    EXPECT_EQ(body.value(brevo ? "htmlContent" : "html", json()), "<p>Hello <b>there</b></p>");
    EXPECT_EQ(body.value(brevo ? "textContent" : "text", json()), "Hello there");
    EXPECT_EQ(body.value("to", json()), json::array({{{"email", "me@example.org"}}}));
    EXPECT_FALSE(body.contains(brevo ? "replyTo" : "reply_to"));
  }
  const std::pair<std::string, std::string> names[] = {
      {"report.PDF", "report.PDF"},   {"data.bin", "data.bin.txt"},         {".pdf", ".pdf.txt"},
      {"file001.txt", "file001.txt"}, {"dir.v2/notes", "dir.v2/notes.txt"}, {"..pdf", "..pdf.txt"},
      {"a.b.mp3", "a.b.mp3"},
  };
  for (const auto& [name, sent] : names)
    EXPECT_EQ(tw::services::brevo_file_name(name), sent) << name;
}

}  // namespace api_brevo_mailersend_test
