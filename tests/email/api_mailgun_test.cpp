// Mailgun: constructor table with the sender forms, the form pairs of each batch, and the
// multipart body with attachments read back by Python's multipart parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "support/notify_harness.hpp"

namespace api_mailgun_test {

namespace tw = tidewing;
using tw::test::mail::errors_of;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

std::string pair_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "<none>";
}

}  // namespace

TEST(MailgunUrl, ConstructorAndSenderForms) {
  const std::pair<std::string, std::string> errors[] = {
      {"mailgun://me@example.org", "Mailgun: an invalid Mailgun API Key was specified"},
      {"mailgun://example.org/key/?from=ops@example.org",
       "Mailgun: no Mailgun username was specified"},
      {"mailgun://me@example.org/key/?region=europe",
       "Mailgun: the Mailgun region specified is invalid"},
      {"mailgun://%3C%3E@example.org/key/", "Mailgun: invalid ~From~ email format"},
  };
  for (const auto& [url, error] : errors) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
  const std::pair<std::string, std::string> senders[] = {
      {"", "Tidewing <me@example.org>"},
      {"?name=Ops", "Ops <me@example.org>"},
      {"?from=ops@example.net", "ops@example.net"},
      {"?from=Night%20Shift", "Night Shift <me@example.org>"},
      {"?from=ops@example.net&name=Ops%20Team", "Ops Team <ops@example.net>"},
  };
  for (const auto& [query, from] : senders) {
    tw::test::NotifyHarness h;
    h.add("mailgun://me@example.org/mg-key/to@example.org" + query);
    h.run_text("b", "t");
    ASSERT_EQ(h.platform->requests.size(), 1u) << query;
    EXPECT_EQ(pair_value(h.platform->requests[0].form(), "from"), from) << query;
  }
}

TEST(MailgunPlan, FormPairs) {
  tw::test::NotifyHarness h;
  h.add(
      "mailgun://me@example.org/mg-key/a@example.org/Bea%20<b@example.org>?region=EU&verify=no"
      "&cc=Cy%20<c@example.org>,a@example.org,both@example.org&bcc=both@example.org,b@example.org"
      "&+X-Campaign=spring&:order_id=42");
  auto results = h.run_text("hello", "Title");
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.url(), "https://api.eu.mailgun.net/v3/example.org/messages");
  EXPECT_EQ(r.header("Authorization"), "Basic " + tw::base64_encode("api:mg-key"));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.form(), (Pairs{{"o:skip-verification", "True"},
                             {"from", "Tidewing <me@example.org>"},
                             {"subject", "Title"},
                             {"html", "hello"},
                             {"to", "a@example.org"},
                             {"cc", "Cy <c@example.org>"},
                             {"bcc", "both@example.org,b@example.org"},
                             {"v:order_id", "42"},
                             {"h:X-Campaign", "spring"}}));
  const auto second = h.platform->requests[1].form();
  EXPECT_EQ(pair_value(second, "to"), "Bea <b@example.org>");
  EXPECT_EQ(pair_value(second, "cc"), "Cy <c@example.org>,a@example.org");
  EXPECT_EQ(pair_value(second, "bcc"), "both@example.org");
  EXPECT_EQ(h.platform->requests[0].url().find("https://api.eu.mailgun.net/"), 0u);

  std::string path;
  for (int i = 0; i < 2500; ++i) path += "/r" + std::to_string(i) + "@example.org";
  tw::test::NotifyHarness batch;
  batch.add("mailgun://me@example.org/mg-key" + path + "?batch=yes");
  auto batched = batch.run_text("b", "t");
  ASSERT_EQ(batch.platform->requests.size(), 2u);
  std::vector<std::string> labels;
  for (const auto& o : batched[0].last_outcomes) labels.push_back(o.label.value_or(""));
  EXPECT_EQ(labels, (std::vector<std::string>{"2000 recipients", "500 recipients"}));
  EXPECT_EQ(batch.platform->requests[0].url(), "https://api.mailgun.net/v3/example.org/messages");
  EXPECT_EQ(pair_value(batch.platform->requests[0].form(), "o:skip-verification"), "False");
}

TEST(MailgunPlan, MultipartWithAttachments) {
  auto n = tw::test::text_notification("body", "t");
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", std::string("\x89PNG", 4)));
  n.attachments.push_back(tw::attachment_from_parts("", "text/plain", std::string("two")));
  tw::test::NotifyHarness h;
  h.add("mailgun://me@example.org/mg-key/a@example.org");
  h.run(n);
  ASSERT_EQ(h.platform->requests.size(), 1u);
  const auto& r = h.platform->requests[0];
  const std::string type = r.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  EXPECT_EQ(type.size() - std::string("multipart/form-data; boundary=").size(), 32u);
  const auto out = tw::test::run_python(R"(
import sys, json
from email import policy
from email.parser import BytesParser
ctype = sys.stdin.buffer.readline().decode().strip()
body = sys.stdin.buffer.read()
m = BytesParser(policy=policy.default).parsebytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
print(json.dumps([[p.get_param("name", header="content-disposition"), p.get_filename(),
                   p.get("Content-Type"), p.get_payload(decode=True).decode("latin-1")]
                  for p in m.iter_parts()]))
)",
                                        type + "\n" + r.body(), "email");
  if (!out) GTEST_SKIP() << "no python3";
  const auto parts = nlohmann::json::parse(*out);
  ASSERT_EQ(parts.size(), 7u) << parts.dump();
  EXPECT_EQ(parts[0][0], "o:skip-verification");
  EXPECT_EQ(parts[4], nlohmann::json({"to", nullptr, nullptr, "a@example.org"}));
  EXPECT_EQ(parts[5], nlohmann::json({"attachment[0]", "file001.dat", nullptr,
                                      "\xc2\x89PNG"}));  // read as latin-1
  EXPECT_EQ(parts[6], nlohmann::json({"attachment[1]", "file002.dat", nullptr, "two"}));
}

}  // namespace api_mailgun_test
