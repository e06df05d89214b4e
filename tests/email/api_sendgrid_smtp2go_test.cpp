// SendGrid and SMTP2Go: constructor tables with every failure text, the per-recipient
// personalisations, SMTP2Go batches with their labels and the copies each batch carries, and
// the request shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "services/email/mail_api.hpp"
#include "support/notify_harness.hpp"

namespace api_sendgrid_smtp2go_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;

namespace {

std::vector<tw::test::RecordedRequest> send(
    const std::string& url, tw::Notification n = tw::test::text_notification("body", "Title"),
    std::vector<tw::TargetResult>* results = nullptr) {
  tw::test::NotifyHarness h;
  h.add(url);
  auto r = h.run(n);
  if (results) *results = r;
  return h.platform->requests;
}

std::vector<std::string> header_names(const tw::test::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.request.headers) names.push_back(name);
  return names;
}

}  // namespace

TEST(SendGridSmtp2GoUrl, ConfigurationErrors) {
  const std::pair<std::string, std::string> rows[] = {
      {"sendgrid://:me@example.org", "SendGrid: no API key specified"},
      {"sendgrid://SG.key@example.org", "SendGrid: no from email specified"},
      {"sendgrid://SG%2Fkey:me@example.org", "SendGrid: an invalid SendGrid API Key was specified"},
      {"sendgrid://SG.key:%3C%3E@example.org", "SendGrid: invalid ~From~ email specified"},
      {"smtp2go://me@example.org", "SMTP2Go: an invalid SMTP2Go API Key was specified"},
      {"smtp2go://me@example.org/%20/", "SMTP2Go: an invalid SMTP2Go API Key was specified"},
      {"smtp2go://example.org/api-key/", "SMTP2Go: no SMTP2Go username was specified"},
      {"smtp2go://%3C%3E@example.org/api-key/", "SMTP2Go: invalid ~From~ email format"},
  };
  for (const auto& [url, error] : rows) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
}

TEST(SendGridPlan, PersonalizationsPerRecipient) {
  auto n = tw::test::text_notification("hello", "");
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", std::string("B")));
  const auto requests = send(
      "sendgrid://sg.lower-key:me@example.org/a@example.org/b@example.org?to=c@example.org"
      "&cc=a@example.org,x@example.org,both@example.org&bcc=both@example.org,b@example.org"
      "&template=d-123&+name=Ann&+name=Bob&+code=7",
      n);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url(), "https://api.sendgrid.com/v3/mail/send");
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"User-Agent", "Content-Type", "Authorization"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sg.lower-key");
  const json a = requests[0].json();
  SCOPED_TRACE(a.dump());
  EXPECT_EQ(a.value("subject", json()), "<no subject>");
  EXPECT_EQ(a.value("from", json()), json({{"email", "me@example.org"}}));
  EXPECT_EQ(a.value("template_id", json()), "d-123");
  EXPECT_EQ(a.value("content", json()), json::array({{{"type", "text/html"}, {"value", "hello"}}}));
  EXPECT_EQ(a.value("attachments", json()), json::array({{{"content", "Qg=="},
                                                          {"disposition", "attachment"},
                                                          {"filename", "file001.dat"},
                                                          {"type", "application/octet-stream"}}}));
  EXPECT_EQ(
      a["personalizations"],
      json::array(
          {{{"bcc", json::array({{{"email", "b@example.org"}}, {{"email", "both@example.org"}}})},
            {"cc", json::array({{{"email", "x@example.org"}}})},
            {"dynamic_template_data", {{"code", "7"}, {"name", "Bob"}}},
            {"to", json::array({{{"email", "a@example.org"}}})}}}));
  const json b = requests[1].json()["personalizations"][0];
  EXPECT_EQ(b["bcc"], json::array({{{"email", "both@example.org"}}}));
  EXPECT_EQ(b["cc"], json::array({{{"email", "a@example.org"}}, {{"email", "x@example.org"}}}));
  EXPECT_EQ(requests[2].json()["personalizations"][0]["to"],
            json::array({{{"email", "c@example.org"}}}));
  // Only the personalisations differ.
  json one = requests[0].json(), two = requests[2].json();
  one.erase("personalizations");
  two.erase("personalizations");
  EXPECT_EQ(one, two);

  const auto plain = send("sendgrid://KEY:me@example.org?+name=Ann");
  ASSERT_EQ(plain.size(), 1u);
  const json p = plain[0].json();
  EXPECT_FALSE(p.contains("template_id"));
  EXPECT_FALSE(p["personalizations"][0].contains("dynamic_template_data"));
  EXPECT_EQ(p["personalizations"][0]["to"], json::array({{{"email", "me@example.org"}}}));

  std::vector<tw::TargetResult> results;
  EXPECT_TRUE(
      send("sendgrid://KEY:me@example.org/nobody", tw::test::text_notification("b"), &results)
          .empty());
  EXPECT_NE(errors_of(results[0]).find("there are no SendGrid email recipients to notify"),
            std::string::npos);
}

TEST(Smtp2GoPlan, BodyCopiesAndHeaders) {
  auto n = tw::test::text_notification("hello", "");
  n.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", std::string("A")));
  const auto requests = send(
      "smtp2go://me@example.org/api-key-1/a@example.org/Bea%20<b@example.org>"
      "?name=Night%20Ops&cc=Cy%20<c@example.org>,a@example.org,both@example.org"
      "&bcc=Zed%20<both@example.org>,b@example.org&+X-Ticket=1&+X-Team=ops",
      n);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url(), "https://api.smtp2go.com/v3/email/send");
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"User-Agent", "Accept", "Content-Type"}));
  EXPECT_FALSE(requests[0].header("Authorization"));
  const json a = requests[0].json();
  SCOPED_TRACE(a.dump());
  EXPECT_EQ(a.value("api_key", json()), "api-key-1");
  EXPECT_EQ(a.value("sender", json()), "Night Ops <me@example.org>");
  EXPECT_EQ(a.value("subject", json()), "");
  EXPECT_EQ(a.value("html_body", json()), "hello");
  EXPECT_EQ(a.value("to", json()), json({"a@example.org"}));
  EXPECT_EQ(a.value("cc", json()), json({"Cy <c@example.org>"}));
  EXPECT_EQ(a.value("bcc", json()), json({"both@example.org", "b@example.org"}));
  EXPECT_EQ(a.value("custom_headers", json()),
            json::array({{{"header", "X-Ticket"}, {"value", "1"}},
                         {{"header", "X-Team"}, {"value", "ops"}}}));
  EXPECT_EQ(
      a.value("attachments", json()),
      json::array({{{"fileblob", "QQ=="}, {"filename", "a.txt"}, {"mimetype", "text/plain"}}}));
  const json b = requests[1].json();
  EXPECT_EQ(b["to"], json({"Bea <b@example.org>"}));
  EXPECT_EQ(b["cc"], json({"Cy <c@example.org>", "a@example.org"}));
  EXPECT_EQ(b["bcc"], json({"both@example.org"}));

  const auto self = send("smtp2go://me@example.org/api-key-1/?name=Ops");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].json()["to"], json({"Ops <me@example.org>"}));
}

TEST(Smtp2GoPlan, BatchesAndLabels) {
  std::string path;
  for (int i = 0; i < 250; ++i) path += "/r" + std::to_string(i) + "@example.org";
  tw::test::NotifyHarness h;
  h.add("smtp2go://me@example.org/api-key-1" + path + "?batch=yes");
  auto results = h.run_text("b", "t");
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[0].json()["to"].size(), 100u);
  EXPECT_EQ(h.platform->requests[2].json()["to"].size(), 50u);
  std::vector<std::string> labels;
  for (const auto& o : results[0].last_outcomes) labels.push_back(o.label.value_or(""));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"100 recipients", "100 recipients", "50 recipients"}));
  EXPECT_EQ(tw::services::batch_label({"a@x.org", "b@x.org"}), "a@x.org, b@x.org");
  EXPECT_EQ(tw::services::batch_label({"a", "b", "c", "d"}), "4 recipients");
}

// The batches the batch-mode kinds share: a copy addressed to one of a batch's recipients is
// left out of that batch only, and a size of 0 sends one recipient a request.
TEST(MailBatches, CopiesPerBatch) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"A", "a@x.org"}, {"", "b@x.org"}, {"", "c@x.org"}};
  const std::vector<std::string> cc = {"c@x.org", "both@x.org", "a@x.org"};
  const std::vector<std::string> bcc = {"b@x.org", "both@x.org"};
  const auto batches = tw::services::mail_batches(targets, cc, bcc, 2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].addresses, (std::vector<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_EQ(batches[0].targets.front().first, "A");
  EXPECT_EQ(batches[0].cc, (std::vector<std::string>{"c@x.org"}));
  EXPECT_EQ(batches[0].bcc, (std::vector<std::string>{"both@x.org"}));
  EXPECT_EQ(batches[1].addresses, (std::vector<std::string>{"c@x.org"}));
  EXPECT_EQ(batches[1].cc, (std::vector<std::string>{"a@x.org"}));
  EXPECT_EQ(batches[1].bcc, (std::vector<std::string>{"b@x.org", "both@x.org"}));
  const auto singles = tw::services::mail_batches(targets, {}, {}, 0);
  ASSERT_EQ(singles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(singles[i].addresses, (std::vector<std::string>{targets[i].second}));
  EXPECT_TRUE(tw::services::mail_batches({}, cc, bcc, 2).empty());
}

}  // namespace api_sendgrid_smtp2go_test
