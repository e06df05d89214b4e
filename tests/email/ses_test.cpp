// AWS SES: the constructor table, and the SendRawEmail requests through the recording platform
// with their raw messages read back by Python's e-mail parser.
#include <gtest/gtest.h>

#include "core/attachment.hpp"
#include "core/url.hpp"
#include "email/mail_check.hpp"
#include "services/email/ses.hpp"
#include "support/send.hpp"

namespace ses_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::mail;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair with that name. The marker for an absent one differs from an empty
// value, so a field sent empty can be told from one not sent.
std::string form_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "<none>";
}

// Keeps the form's order, so the comparisons also check the numbering and the sequence of the
// recipients.
Pairs destinations(const Pairs& pairs) {
  Pairs out;
  for (const auto& p : pairs)
    if (p.first.starts_with("Destinations.member.")) out.push_back(p);
  return out;
}

// A run, with each request's form and its raw message as the e-mail parser reads it.
struct Sent : tw::test::Sent {
  // The base takes over the run first, so `requests` in the body is the base's own member. Each
  // request adds one entry to both lists, a null when the data cannot be decoded, which keeps the
  // indexes of `requests`, `forms` and `messages` in step.
  explicit Sent(tw::test::Sent run) : tw::test::Sent(std::move(run)) {
    for (const auto& r : requests) {
      forms.push_back(r.form());
      const auto raw = tw::base64_decode(form_value(forms.back(), "RawMessage.Data"));
      messages.push_back(raw ? parsed(*raw) : nlohmann::json());
    }
  }
  std::vector<Pairs> forms;
  std::vector<nlohmann::json> messages;
};

Sent send(const std::string& url, tw::Notification notification) {
  return Sent(tw::test::send(url, notification));
}

}  // namespace

TEST(SesUrl, Constructor) {
  // An empty `error` means that the URL must parse; the other fields are compared in that case
  // alone.
  struct Row {
    std::string url;
    std::string error = {};
    std::string secret = {}, region = {}, from = {};
    std::vector<std::string> targets = {};
  };
  // In the path, the segments between the access key ID and the region form the secret, so it may
  // contain slashes: `se/cr/et` ends at `US-EAST-1`, which is lower-cased. With `secret` and
  // `region` in the query, the segments left are targets. Without a target the message goes to the
  // sender. When neither path nor query gives a region, as in the fifth row, the error is about
  // the secret.
  const Row rows[] = {
      {"ses://me@example.org/AKID/se/cr/et/US-EAST-1/a@example.org",
       "",
       "se/cr/et",
       "us-east-1",
       "me@example.org",
       {"a@example.org"}},
      {"ses://me@example.org/AKID/sec/eu-west-1",
       "",
       "sec",
       "eu-west-1",
       "me@example.org",
       {"me@example.org"}},
      {"ses://example.org/AKID/sec/us-east-1?from=Ops%20<ops@example.org>&to=x@example.org",
       "",
       "sec",
       "us-east-1",
       "ops@example.org",
       {"x@example.org"}},
      {"ses://me@example.org/AKID/a@example.org?secret=s&region=EU-CENTRAL-1",
       "",
       "s",
       "eu-central-1",
       "me@example.org",
       {"a@example.org"}},
      {"ses://me@example.org/AKID/a@example.org", "an invalid AWS Secret Access Key was specified"},
      {"ses://me@example.org", "an invalid AWS Access Key ID was specified"},
      {"ses://me@example.org/AKID/sec/?region=nowhere", "an invalid AWS Region was specified"},
      {"ses://example.org/AKID/sec/us-east-1", "an invalid AWS From address was specified"},
      {"ses://me@example.org/AKID/sec/us-east-1?reply=nobody",
       "an invalid AWS Reply To address was specified"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto ses = parse_ses_url(tw::parse_url(row.url).value());
    if (!row.error.empty()) {
      ASSERT_FALSE(ses);
      EXPECT_EQ(ses.error().display(), "AWS Simple Email Service (SES): " + row.error);
      continue;
    }
    ASSERT_TRUE(ses) << ses.error().display();
    EXPECT_EQ(ses->account.access_key_id, "AKID");
    EXPECT_EQ(ses->account.secret_access_key.expose(), row.secret);
    EXPECT_EQ(ses->account.region, row.region);
    EXPECT_EQ(ses->from_addr, row.from);
    std::vector<std::string> targets;
    for (const auto& t : ses->targets) targets.push_back(t.second);
    EXPECT_EQ(targets, row.targets);
  }
  auto lists =
      parse_ses_url(tw::parse_url("ses://me@example.org/AKID/sec/"
                                  "us-east-1?cc=z@example.org,Al%20<a@example.org>,z@example.org"
                                  "&bcc=b@example.org,a@example.org")
                        .value());
  ASSERT_TRUE(lists);
  // Both lists come out sorted and without duplicates: `z, a, z` becomes `a, z`. An address in Cc
  // and Bcc stays in both here; the plan separates them for each message.
  EXPECT_EQ(lists->cc, (std::vector<std::string>{"a@example.org", "z@example.org"}));
  EXPECT_EQ(lists->bcc, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(lists->names.at("a@example.org"), "");  // the Bcc entry came later
}

TEST(SesPlan, RequestsAndRawMessages) {
  const auto sent = send(
      "ses://me@example.org/AKID/sec/us-east-1/a@example.org/Bo%20<b@example.org>"
      "?cc=Cy%20<c@example.org>,a@example.org,both@example.org&bcc=both@example.org"
      "&reply=Desk%20<desk@example.org>",
      tw::test::text_notification("the body", "Disk full"));
  // One request per target, with the Cc and Bcc recipients repeated in each.
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_TRUE(sent.results[0].delivered()) << errors_of(sent.results[0]);
  for (const auto& r : sent.requests) {
    EXPECT_EQ(r.url(), "https://email.us-east-1.amazonaws.com");
    EXPECT_TRUE(r.header("Authorization").value_or("").find("/us-east-1/ses/aws4_request") !=
                std::string::npos);
  }
  const Pairs& first = sent.forms[0];
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{"Action", "SendRawEmail"}));
  EXPECT_EQ(first[1], (std::pair<std::string, std::string>{"Version", "2010-12-01"}));
  EXPECT_EQ(first[2].first, "RawMessage.Data");
  // The target comes first, then Bcc, then Cc. The Cc list holds `a`, `both` and `c`; this message
  // drops `a` because it is the target and `both` because it is in Bcc, so `c` is left. The second
  // message goes to `b`, so `a` stays in its Cc.
  EXPECT_EQ(destinations(first), (Pairs{{"Destinations.member.1", "a@example.org"},
                                        {"Destinations.member.2", "both@example.org"},
                                        {"Destinations.member.3", "c@example.org"}}));
  EXPECT_EQ(first.back(), (std::pair<std::string, std::string>{"Source", "Desk <me@example.org>"}));
  EXPECT_EQ(destinations(sent.forms[1]), (Pairs{{"Destinations.member.1", "b@example.org"},
                                                {"Destinations.member.2", "both@example.org"},
                                                {"Destinations.member.3", "a@example.org"},
                                                {"Destinations.member.4", "c@example.org"}}));
  const auto& m = sent.messages[0];
  // The form checks above have already run, so without Python just the checks on the parsed
  // message are skipped.
  if (m.is_null()) GTEST_SKIP() << "no python3";
  // The list is complete and in order, so it also shows that no Bcc header gives away the hidden
  // recipients.
  EXPECT_EQ(header_names(m), (std::vector<std::string>{
                                 "Subject", "From", "To", "Reply-To", "Cc", "Date", "X-Application",
                                 "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(header_value(m, "From"), "Desk <me@example.org>");
  EXPECT_EQ(header_value(m, "To"), "a@example.org");
  EXPECT_EQ(header_value(m, "Reply-To"), "Desk <desk@example.org>");
  EXPECT_EQ(header_value(m, "Cc"), "Cy <c@example.org>");
  EXPECT_EQ(header_value(m, "Date"), "Tue, 02 Jan 2024 03:04:05 +0000");
  EXPECT_EQ(header_value(sent.messages[1], "Cc"), "a@example.org, Cy <c@example.org>");
  EXPECT_EQ(m["parts"][0]["type"], "text/html");
  EXPECT_EQ(decoded_payload(m["parts"][0]), "the body");
  EXPECT_EQ(m["defects"], 0);
}

TEST(SesPlan, SenderFormsAndAttachments) {
  auto notification = tw::test::text_notification("b", "t");
  notification.attachments.push_back(tw::attachment_from_parts("", "text/plain", "one"));
  notification.attachments.push_back(tw::attachment_from_parts("", "text/plain", "two"));
  const auto self =
      send("ses://me@example.org/AKID/sec/us-east-1?reply=me@example.org", notification);
  ASSERT_EQ(self.messages.size(), 1u);
  const auto& m = self.messages[0];
  if (m.is_null()) GTEST_SKIP() << "no python3";
  EXPECT_EQ(header_value(m, "To"), "me@example.org");
  // A reply address equal to the sender adds nothing, so the header is left out.
  EXPECT_EQ(header_value(m, "Reply-To"), "<none>");
  EXPECT_EQ(m["parts"][0]["type"], "multipart/mixed");
  // Part 0 is the multipart container and part 1 the body, so the attachments are parts 2 and 3.
  // Given without names, they are numbered by position.
  EXPECT_EQ(m["parts"][2]["filename"], "file001");
  EXPECT_EQ(m["parts"][3]["filename"], "file002");
  EXPECT_EQ(decoded_payload(m["parts"][3]), "two");

  // A sender written with its display name keeps one well-formed mailbox.
  const auto named =
      send("ses://example.org/AKID/sec/us-east-1/a@example.org?from=Bob%20<bob@example.org>",
           tw::test::text_notification("b", "t"));
  ASSERT_EQ(named.messages.size(), 1u);
  EXPECT_EQ(header_value(named.messages[0], "From"), "Bob <bob@example.org>");
  EXPECT_EQ(form_value(named.forms[0], "Source"), "Bob <bob@example.org>");
}

TEST(SesPlan, NoRecipients) {
  tw::test::NotifyHarness h;
  // An invalid `to` is dropped with a warning when the URL is added, and the sender does not take
  // its place as it does when no target is given. The list stays empty, and the send fails before
  // a request is made.
  h.add("ses://me@example.org/AKID/sec/us-east-1?to=not-an-address");
  EXPECT_EQ(h.warnings_logged(), (std::vector<std::string>{"SES: dropped invalid To email"}));
  auto results = h.run(tw::test::text_notification("b", "t"));
  EXPECT_NE(errors_of(results[0]).find("there are no SES email recipients to notify"),
            std::string::npos);
  EXPECT_TRUE(h.platform->requests.empty());
}

}  // namespace ses_test
