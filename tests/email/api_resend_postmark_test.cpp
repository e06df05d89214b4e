// Resend and Postmark: constructor tables with every failure text, and the requests each
// recipient gets through the recording platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "support/notify_harness.hpp"
#include "support/send.hpp"

namespace api_resend_postmark_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;

namespace {

tw::test::Sent send(const std::string& url,
                    tw::Notification notification = tw::test::text_notification("body", "Title")) {
  return tw::test::send(url, notification);
}

std::vector<std::string> header_names(const tw::test::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.request.headers) names.push_back(name);
  return names;
}

// Every body's member order is Python's sort_keys order, compactly written.
void expect_sorted_compact(const std::vector<tw::test::RecordedRequest>& requests) {
  std::string input;
  for (const auto& r : requests) input += r.body() + "\n";
  const auto out = tw::test::run_python(
      "import sys, json\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False))\n",
      input, "json");
  if (!out) return;
  EXPECT_EQ(*out, input);
}

}  // namespace

TEST(ResendPostmarkUrl, ConfigurationErrors) {
  const std::pair<std::string, std::string> rows[] = {
      {"resend://re_key%2Fx:me@example.org", "Resend: an invalid Resend API Key was specified"},
      {"resend://re_key:m%C3%A9@example.org?name=Ops", "Resend: invalid ~From~ email specified"},
      {"resend://re_key:@?from=nobody", "Resend: invalid ~From~ email specified"},
      {"postmark://%20%20:me@example.org", "Postmark: an invalid Postmark API Key was specified"},
      {"postmark://key:me@?from=nobody", "Postmark: an invalid Postmark From email was specified"},
  };
  for (const auto& [url, error] : rows) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
}

TEST(ResendPlan, PerRecipientCopies) {
  auto n = tw::test::text_notification("hello", "");
  n.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", std::string("A")));
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", std::string("B")));
  const auto sent = send(
      "resend://re_Key.1:me@example.org/a@example.org/b@example.org"
      "?name=Ops&cc=a@example.org,c@example.org,both@example.org&bcc=both@example.org,b@example.org"
      "&reply=Desk%20<desk@example.org>",
      n);
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_TRUE(sent.results[0].delivered()) << errors_of(sent.results[0]);
  const auto& first = sent.requests[0];
  EXPECT_EQ(first.url(), "https://api.resend.com/emails");
  EXPECT_EQ(header_names(first),
            (std::vector<std::string>{"User-Agent", "Content-Type", "Authorization"}));
  EXPECT_EQ(first.header("Authorization"), "Bearer re_Key.1");
  const json a = first.json();
  SCOPED_TRACE(a.dump());
  EXPECT_EQ(a.value("from", json()), "Ops <me@example.org>");
  EXPECT_EQ(a.value("subject", json()), "<no subject>");
  EXPECT_EQ(a.value("html", json()), "hello");  // the kind takes HTML; text arrives converted
  EXPECT_EQ(a.value("to", json()), "a@example.org");
  EXPECT_EQ(a.value("cc", json()), json({"c@example.org"}));
  EXPECT_EQ(a.value("bcc", json()), json({"b@example.org", "both@example.org"}));
  EXPECT_EQ(a.value("reply_to", json()), json({"Desk <desk@example.org>"}));
  EXPECT_EQ(a.value("attachments", json())[1], json({{"content", "Qg=="},
                                                     {"disposition", "attachment"},
                                                     {"filename", "file002.dat"},
                                                     {"type", "application/octet-stream"}}));
  const json b = sent.requests[1].json();
  EXPECT_EQ(b.value("to", json()), "b@example.org");
  EXPECT_EQ(b.value("cc", json()), json({"a@example.org", "c@example.org"}));
  EXPECT_EQ(b.value("bcc", json()), json({"both@example.org"}));
  expect_sorted_compact(sent.requests);

  const auto self = send("resend://re_key:me@example.org");
  ASSERT_EQ(self.requests.size(), 1u);
  EXPECT_EQ(self.requests[0].json()["to"], "me@example.org");
  const auto host_target = send("resend://re_key@a%40example.org?from=ops@example.org");
  ASSERT_EQ(host_target.requests.size(), 1u);
  EXPECT_EQ(host_target.requests[0].json()["to"], "a@example.org");
}

TEST(PostmarkPlan, PerRecipientCopiesAndStatuses) {
  auto n = tw::test::text_notification("<b>hi</b>", "Subject line");
  n.input_format = tw::BodyFormat::Html;
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", std::string("B")));
  tw::test::NotifyHarness h;
  h.platform->respond(200);
  h.platform->respond(422, "{\"ErrorCode\":300}");
  h.add(
      "postmark://pm-token:me@example.org/a@example.org/Bea%20<b@example.org>"
      "?name=Night%20Ops&cc=Cy%20<c@example.org>&bcc=a@example.org&reply=Desk%20<r@example.org>");
  auto results = h.run(n);
  const auto& requests = h.platform->requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url(), "https://api.postmarkapp.com/email");
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"User-Agent", "Accept", "X-Postmark-Server-Token",
                                      "Content-Type"}));
  EXPECT_EQ(requests[0].header("X-Postmark-Server-Token"), "pm-token");
  const json a = requests[0].json();
  SCOPED_TRACE(a.dump());
  EXPECT_EQ(a.value("From", json()), "Night Ops <me@example.org>");
  EXPECT_EQ(a.value("HtmlBody", json()), "<b>hi</b>");
  EXPECT_EQ(a.value("To", json()), "a@example.org");
  EXPECT_EQ(a.value("Cc", json()), "c@example.org");  // cc is read as a plain list: no names
  EXPECT_FALSE(a.contains("Bcc"));
  EXPECT_EQ(a.value("ReplyTo", json()), "Desk <r@example.org>");
  EXPECT_EQ(
      a.value("Attachments", json()),
      json::array({{{"Content", "Qg=="}, {"ContentType", "image/png"}, {"Name", "file001.dat"}}}));
  EXPECT_EQ(requests[1].json()["Bcc"], "a@example.org");
  expect_sorted_compact(requests);
  EXPECT_NE(errors_of(results[0]).find("HTTP 422"), std::string::npos) << errors_of(results[0]);

  const auto none = send("postmark://pm-token:me@example.org/not-an-address");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_NE(errors_of(none.results[0]).find("there are no Postmark email recipients to notify"),
            std::string::npos);
}

}  // namespace api_resend_postmark_test
