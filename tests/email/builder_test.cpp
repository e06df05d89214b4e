// The message builder: structure, headers and envelopes of the messages it writes, read back
// by Python's e-mail parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/plan.hpp"
#include "core/url.hpp"
#include "email/mail_check.hpp"
#include "services/email/email.hpp"
#include "support/recording_platform.hpp"

namespace builder_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::mail;

namespace {

// Turns a URL into an Email; the scheme picks both the service details and the flavor. A mail URL
// that does not parse is recorded as a failure and yields an empty Email, because a fatal ASSERT
// cannot be used in a function that returns a value.
Email email_of(const std::string& text) {
  auto url = tw::parse_url(text);
  EXPECT_TRUE(url) << text;
  const bool delta = text.starts_with("deltachat");
  auto e = parse_mail_url(*url, delta ? deltachat_details : email_details,
                          delta ? MailFlavor::DeltaChat : MailFlavor::Email);
  EXPECT_TRUE(e) << (e ? "" : e.error().display());
  return e ? std::move(*e) : Email{};
}

// Builds the messages without sending them. The attachments are passed as a span, so the caller's
// array has to live until the call returns.
tw::Result<EmailBuild> build(const Email& email, const std::string& title, const std::string& body,
                             std::span<const tw::Attachment> attachments = {},
                             tw::BodyFormat format = tw::BodyFormat::Text,
                             std::optional<tw::Zone> zone = std::nullopt) {
  // One environment serves every call in the process, so its state carries over from one build to
  // the next and from test to test.
  static const auto env = std::make_shared<tw::test::FakeEnv>();
  tw::Asset asset;
  asset.app_id = "Tidewing";
  tw::PreparedMessage message;
  message.title = title;
  message.body = body;
  message.attachments = attachments;
  message.body_format = format;
  // Points into the by-value parameter, which lives until build_email_message has returned. A null
  // pointer stands for no notification zone.
  const tw::Zone* zone_ptr = zone ? &*zone : nullptr;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, env, zone_ptr};
  return build_email_message(email, message, context);
}

}  // namespace

TEST(EmailBuilder, OneMessagePerTargetWithItsOwnEnvelope) {
  // Two targets in the path, with overlaps on purpose: a@ is a target and also in cc, and both@ is
  // in cc and in bcc.
  const Email email = email_of(
      "mailto://me:pw@example.net/a@example.org/Bea%20B%20<b@example.org>"
      "?cc=a@example.org,c@example.org,both@example.org&bcc=d@example.org,both@example.org"
      "&reply=r@example.org&from=Ops%20<ops@example.org>");
  auto built = build(email, "Disk  full", "body");
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_EQ(built->messages.size(), 2u);
  const auto& first = built->messages[0];
  const auto& second = built->messages[1];
  EXPECT_EQ(first.sender, "ops@example.org");
  // The envelope lists the target, then cc, then bcc. In the message to a@ its own cc entry is
  // dropped, and both@ counts as bcc alone, so no address appears twice.
  EXPECT_EQ(first.recipients, (std::vector<std::string>{"a@example.org", "c@example.org",
                                                        "d@example.org", "both@example.org"}));
  // For b@ the address a@ is an ordinary cc recipient and stays in.
  EXPECT_EQ(second.recipients,
            (std::vector<std::string>{"b@example.org", "a@example.org", "c@example.org",
                                      "d@example.org", "both@example.org"}));
  // The envelope checks above need no Python; from here on the test is skipped if the parser could
  // not run.
  const auto one = parsed(first.content);
  if (one.is_null()) GTEST_SKIP() << "no python3";
  const auto two = parsed(second.content);
  // The order of the headers is part of the check. There is no Bcc among them.
  EXPECT_EQ(header_names(one),
            (std::vector<std::string>{"X-Application", "Subject", "From", "To", "Message-ID",
                                      "Date", "Cc", "Reply-To", "MIME-Version", "Content-Type",
                                      "Content-Transfer-Encoding"}));
  // The two spaces in the title collapse into one.
  EXPECT_EQ(header_value(one, "Subject"), "Disk full");
  EXPECT_EQ(header_value(one, "From"), "Ops <ops@example.org>");
  EXPECT_EQ(header_value(one, "To"), "a@example.org");
  EXPECT_EQ(header_value(two, "To"), "Bea B <b@example.org>");
  EXPECT_EQ(header_value(one, "Cc"), "c@example.org");
  EXPECT_EQ(header_value(two, "Cc"), "a@example.org, c@example.org");
  EXPECT_NE(header_value(one, "Message-ID"), header_value(two, "Message-ID"));
  // The domain of the Message-ID is that of the mail URL, example.net, not the example.org of the
  // From address.
  EXPECT_TRUE(header_value(one, "Message-ID").ends_with("@example.net>"));
  // The date comes from the fake environment's clock, so it can be compared exactly.
  EXPECT_EQ(one["date"].get<double>(), double(tw::test::FakeEnv::kStartSeconds));
  for (const auto& j : {one, two}) {
    // Blind recipients appear in the envelope alone; a Bcc header would show them to the other
    // readers.
    EXPECT_EQ(header_value(j, "Bcc"), "<none>");
    EXPECT_EQ(j["defects"], 0);
  }
}

TEST(EmailBuilder, DateInTheNotificationZone) {
  const Email email = email_of("mailto://me:pw@example.net");
  auto built = build(email, "t", "b", {}, tw::BodyFormat::Text, tw::zone_from_name("Asia/Kolkata"));
  ASSERT_TRUE(built);
  const auto j = parsed(built->messages[0].content);
  if (j.is_null()) GTEST_SKIP() << "no python3";
  // Local time and offset have to change together: 03:04:05 UTC is written as 08:34:05 +0530. The
  // next check converts it back and finds the same instant.
  EXPECT_EQ(header_value(j, "Date"), "Tue, 02 Jan 2024 08:34:05 +0530");
  EXPECT_EQ(j["date"].get<double>(), double(tw::test::FakeEnv::kStartSeconds));
}

TEST(EmailBuilder, HtmlInlineImagesAndAttachments) {
  // The three files take different paths: an image the HTML refers to, an image without a name and
  // with its type in capitals, and a file that is no image and whose name needs encoding.
  const tw::Attachment files[] = {
      tw::attachment_from_parts("chart one.png", "image/png", std::string("\x89PNG one", 8)),
      tw::attachment_from_parts("", "IMAGE/JPEG", std::string("jpeg two")),
      tw::attachment_from_parts("r\xc3\xa9sum\xc3\xa9 \"v2\".pdf", "application/pdf", "pdf"),
  };
  const Email inline_email = email_of("mailto://me:pw@example.net?inline=yes");
  // The body refers to the first image by its percent-encoded name. Nothing refers to the second
  // one, so the builder has to add a tag for it.
  auto html = build(inline_email, "t", "<p>see <img src=\"cid:chart%20one.png\"></p>", files,
                    tw::BodyFormat::Html);
  ASSERT_TRUE(html);
  const auto j = parsed(html->messages[0].content);
  if (j.is_null()) GTEST_SKIP() << "no python3";
  const auto& parts = j["parts"];
  // The parser walks depth first and counts containers too: related, alternative, plain text,
  // HTML, two inline images and the PDF make seven.
  ASSERT_EQ(parts.size(), 7u) << j.dump();
  EXPECT_EQ(parts[0]["type"], "multipart/related");
  EXPECT_EQ(parts[1]["type"], "multipart/alternative");
  EXPECT_EQ(parts[2]["type"], "text/plain");
  // The plain text alternative is derived from the HTML; the image tag leaves no text behind.
  EXPECT_EQ(decoded_payload(parts[2]), "see");
  EXPECT_EQ(parts[3]["type"], "text/html");
  // The nameless image is called file002.dat after its position in the list, and its tag is
  // appended to the end of the HTML.
  EXPECT_EQ(decoded_payload(parts[3]),
            "<p>see <img src=\"cid:chart%20one.png\"></p><br/><img src=\"cid:file002.dat\">");
  EXPECT_EQ(parts[4]["disposition"], "inline");
  // The Content-ID keeps the percent-encoded form, so it matches the cid: reference in the body
  // character for character. The file name below has its real space.
  EXPECT_EQ(parts[4]["cid"], "<chart%20one.png>");
  EXPECT_EQ(parts[4]["filename"], "chart one.png");
  EXPECT_EQ(decoded_payload(parts[4]), std::string("\x89PNG one", 8));
  EXPECT_EQ(parts[5]["disposition"], "inline");
  EXPECT_EQ(parts[5]["filename"], "file002.dat");
  EXPECT_EQ(parts[6]["disposition"], "attachment");
  EXPECT_EQ(parts[6]["filename"], "r\xc3\xa9sum\xc3\xa9 \"v2\".pdf");
  // JSON null here means that the header is absent: the PDF is not inline and nothing refers to
  // it.
  EXPECT_EQ(parts[6]["cid"], nullptr);

  // A text body cannot show an image, so even with inline=yes the image becomes an attachment and
  // a marker line names it. The span starts at the second file, which is now the first in the list
  // and therefore file001.dat.
  auto text = build(inline_email, "t", "look", std::span(files + 1, 1));
  ASSERT_TRUE(text);
  const auto t = parsed(text->messages[0].content);
  EXPECT_EQ(t["parts"][0]["type"], "multipart/mixed");
  EXPECT_EQ(decoded_payload(t["parts"][1]), "look\r\n[Image: file001.dat]");
  EXPECT_EQ(t["parts"][2]["disposition"], "attachment");

  const Email plain_email = email_of("mailto://me:pw@example.net");
  auto mixed = build(plain_email, "t", "body", files);
  ASSERT_TRUE(mixed);
  const auto m = parsed(mixed->messages[0].content);
  EXPECT_EQ(m["parts"][0]["type"], "multipart/mixed");
  // Without inline=yes the images are plain attachments: the container, the text and three files
  // make five parts.
  EXPECT_EQ(m["parts"].size(), 5u);
}

TEST(EmailBuilder, CustomHeadersAndDeltaChat) {
  // Query keys that start with a plus sign become headers. X-Application replaces the builder's
  // own value, "Bad Na:me" loses its space and colon, a name made of just those characters is
  // dropped, and of two names that differ in case the first wins.
  const Email email = email_of(
      "mailto://me:pw@example.net?+X-Application=Custom&+Bad%20Na:me=v&+%3A%20=dropped"
      "&+Autocrypt=first&+autocrypt=second");
  auto built = build(email, "t", "b");
  ASSERT_TRUE(built);
  const auto j = parsed(built->messages[0].content);
  if (j.is_null()) GTEST_SKIP() << "no python3";
  EXPECT_EQ(header_value(j, "X-Application"), "Custom");
  EXPECT_EQ(header_value(j, "BadName"), "v");
  EXPECT_EQ(header_value(j, "Autocrypt"), "first");
  // Nine standard headers, as in the first test but without Cc and Reply-To, plus BadName and
  // Autocrypt. A kept duplicate or an empty name would raise the count.
  EXPECT_EQ(header_names(j).size(), 11u) << j.dump();

  const std::string sixty(60, 'w');
  // With an empty title the subject is taken from the body. Fifty characters fit whole; sixty are
  // cut to the first fifty and get three dots. Runs of spaces and line breaks become one space.
  const std::pair<std::string, std::string> subjects[] = {
      {std::string(50, 'w'), "Chat: " + std::string(50, 'w')},
      {sixty, "Chat: " + std::string(50, 'w') + "..."},
      {"  spaced\n out  ", "Chat: spaced out"},
      {"", "Chat:"},
  };
  const Email delta = email_of("deltachat://me:pw@example.net");
  for (const auto& [body, subject] : subjects) {
    auto chat = build(delta, "", body);
    ASSERT_TRUE(chat);
    const auto c = parsed(chat->messages[0].content);
    EXPECT_EQ(header_value(c, "Subject"), subject) << body;
    EXPECT_EQ(header_value(c, "Chat-Version"), "1.0");
  }
}

TEST(EmailBuilder, LineBreaksNeverStartAHeader) {
  // The file name and the type both carry a line break, and this file goes into the message of
  // every row.
  const tw::Attachment file =
      tw::attachment_from_parts("a\r\nX-Evil: 1.txt", "text/plain\r\nX-Evil: 2", "x");
  struct Row {
    std::string url, title;
  };
  // The rows put the line break in three other places: the title, the display name of the sender
  // and the value of a custom header. In the URLs %0D%0A becomes a real line break once decoded.
  const Row rows[] = {
      {"mailto://me:pw@example.net", "title\r\nX-Evil: 3"},
      {"mailto://me:pw@example.net?from=Ops%0D%0AX-Evil:%204%20<ops@example.org>", "t"},
      {"mailto://me:pw@example.net?+X-Note=one%0D%0AX-Evil:%205", "t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const Email email = email_of(row.url);
    auto built = build(email, row.title, "body", std::span(&file, 1));
    ASSERT_TRUE(built);
    ASSERT_EQ(built->messages.size(), 1u);
    const auto j = parsed(built->messages[0].content);
    if (j.is_null()) GTEST_SKIP() << "no python3";
    // If a break got through, the text after it would be parsed as a header named X-Evil. The text
    // may survive inside a value, so the check looks at header names.
    for (const auto& name : header_names(j)) EXPECT_NE(name, "X-Evil");
    for (const auto& part : j["parts"]) EXPECT_NE(part["type"], "x-evil");
    EXPECT_EQ(j["defects"], 0);
  }
}

TEST(EmailBuilder, SixtyCcAddressesKeepLinesShort) {
  std::string cc;
  for (int i = 0; i < 60; ++i)
    cc += (i ? "," : "") + std::string("Person ") + std::to_string(i) + " <person" +
          std::to_string(i) + "@example.org>";
  // No target stands in the path, so the message goes to a single default recipient.
  const Email email = email_of("mailto://me:pw@example.net?cc=" + cc);
  ASSERT_EQ(email.cc.size(), 60u);
  // A word of 300 characters has no space to fold at, so the subject cannot keep to the usual 76
  // columns.
  auto built = build(email, std::string(300, 's') + " tail", "b");
  ASSERT_TRUE(built);
  // The sixty cc addresses plus the default recipient.
  EXPECT_EQ(built->messages[0].recipients.size(), 61u);
  const auto j = parsed(built->messages[0].content);
  if (j.is_null()) GTEST_SKIP() << "no python3";
  // 998 is the limit RFC 5322 sets for a line without its CRLF; the parser script also measures
  // lines without it.
  EXPECT_LE(j["longest"].get<int>(), 998);
  const std::string value = header_value(j, "Cc");
  EXPECT_NE(value.find("Person 0 <person0@example.org>"), std::string::npos);
  EXPECT_NE(value.find("Person 59 <person59@example.org>"), std::string::npos);
}

TEST(EmailPlan, NoRecipientsSigningWithoutAKeyAndTheConnection) {
  tw::Asset asset;
  const auto env = std::make_shared<tw::test::FakeEnv>();
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, env, nullptr};
  tw::PreparedMessage message;
  // A path entry that is no address does not fall back to the default recipient. The URL still
  // parses, and the mistake shows up when the plan is built.
  const Email none = email_of("mailto://me:pw@example.net/not-an-address");
  auto step = none.build_plan(message, context);
  ASSERT_TRUE(step.is<tw::plan::Failed>());
  EXPECT_EQ(step.as<tw::plan::Failed>()->error.display(),
            "invalid message: there are no Email recipients to notify");
  // No key is configured here, so the plan has to fail rather than send the message unsigned.
  const Email signing = email_of("mailto://me:pw@example.net?pgp=sign");
  auto pgp = signing.build_plan(message, context);
  ASSERT_TRUE(pgp.is<tw::plan::Failed>());
  EXPECT_EQ(pgp.as<tw::plan::Failed>()->error.display(),
            "service error: Unable to sign email via PGP; supply a private key via pgpprv= or "
            "place one in the cache directory");
  // mode=ssl means TLS from the first byte, hence port 465 and tls already set in the connect
  // request.
  const Email ssl = email_of("mailto://me:pw@example.net?mode=ssl");
  auto exchange = ssl.build_plan(message, context);
  ASSERT_TRUE(exchange.is<tw::plan::Exchange>());
  const auto& connect = exchange.as<tw::plan::Exchange>()->connect;
  EXPECT_EQ(connect.host, "example.net");
  EXPECT_EQ(connect.port, 465);
  EXPECT_TRUE(connect.tls);
  EXPECT_EQ(connect.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(connect.io_timeout, std::chrono::seconds(15));
  // Plain mailtos uses STARTTLS: the connection opens without TLS and is upgraded later, so the
  // flag is false here although the login will be encrypted.
  EXPECT_FALSE(email_connect_request(email_of("mailtos://me:pw@example.net")).tls);
}

}  // namespace builder_test
