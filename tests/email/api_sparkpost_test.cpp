// SparkPost: constructor table, transmissions with their recipients and CC header, batches
// and labels, and the resends after 429 on the virtual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/notifier.hpp"
#include "email/mail_check.hpp"
#include "support/notify_harness.hpp"

namespace api_sparkpost_test {

namespace tw = tidewing;
using nlohmann::json;
using tw::test::mail::errors_of;

TEST(SparkPostUrl, ConfigurationErrors) {
  const std::pair<std::string, std::string> rows[] = {
      {"sparkpost://me@example.org", "SparkPost: an invalid SparkPost API Key was specified"},
      {"sparkpost://example.org/key/", "SparkPost: no SparkPost username was specified"},
      {"sparkpost://me@example.org/key/?region=de",
       "SparkPost: the SparkPost region specified is invalid"},
      {"sparkpost://%3C%3E@example.org/key/", "SparkPost: invalid ~From~ email format"},
  };
  for (const auto& [url, error] : rows) {
    tw::test::NotifyHarness h;
    auto added = tw::add_target_url(h.notifier, url);
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().display(), error);
  }
}

TEST(SparkPostPlan, TransmissionShape) {
  tw::test::NotifyHarness h;
  h.add(
      "sparkpost://me@example.org/sp-key/a@example.org/Bea%20<b@example.org>?region=EU"
      "&cc=Cy%20<c@example.org>,a@example.org,both@example.org&bcc=both@example.org"
      "&+X-Team=ops&+CC=custom&:who=world");
  auto results = h.run_text("hello", "  ");
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_TRUE(results[0].delivered()) << errors_of(results[0]);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.url(), "https://api.eu.sparkpost.com/api/v1/transmissions/");
  EXPECT_EQ(r.header("Authorization"), "sp-key");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.request.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"User-Agent", "Accept", "Authorization", "Content-Type"}));
  const json body = r.json();
  SCOPED_TRACE(body.dump());
  const json& content = body["content"];
  EXPECT_EQ(content["subject"], ".");
  EXPECT_EQ(content["html"], "hello");
  EXPECT_EQ(content["from"]["email"], "me@example.org");
  EXPECT_EQ(content["reply_to"], "me@example.org");
  EXPECT_EQ(content["headers"], json({{"CC", "c@example.org"}, {"X-Team", "ops"}}));
  EXPECT_EQ(body["options"], json({{"click_tracking", false}, {"open_tracking", false}}));
  EXPECT_EQ(body["substitution_data"], json({{"who", "world"}}));
  EXPECT_EQ(body["recipients"],
            json::array(
                {{{"address", {{"email", "a@example.org"}}}},
                 {{"address",
                   {{"email", "c@example.org"}, {"header_to", "a@example.org"}, {"name", "Cy"}}}},
                 {{"address", {{"email", "both@example.org"}, {"header_to", "a@example.org"}}}}}));
  // An address in cc and bcc goes only as a blind copy.
  const json second = h.platform->requests[1].json();
  EXPECT_EQ(second["recipients"][0],
            json({{"address", {{"email", "b@example.org"}, {"name", "Bea"}}}}));
  EXPECT_EQ(second["content"]["headers"]["CC"], "c@example.org,a@example.org");

  tw::test::NotifyHarness plain;
  plain.add("sparkpost://me@example.org/sp-key/?name=Ops");
  plain.run_text("b", "Title");
  ASSERT_EQ(plain.platform->requests.size(), 1u);
  const json p = plain.platform->requests[0].json();
  EXPECT_EQ(plain.platform->requests[0].url(), "https://api.sparkpost.com/api/v1/transmissions/");
  EXPECT_FALSE(p["content"].contains("headers"));
  EXPECT_EQ(p["content"]["from"], json({{"email", "me@example.org"}, {"name", "Ops"}}));
  EXPECT_EQ(p["content"]["reply_to"], "Ops <me@example.org>");
  EXPECT_EQ(p["recipients"],
            json::array({{{"address", {{"email", "me@example.org"}, {"name", "Ops"}}}}}));
  EXPECT_EQ(p["substitution_data"], json::object());
}

TEST(SparkPostPlan, BatchesAndLabels) {
  std::string path;
  for (int i = 0; i < 4500; ++i) path += "/r" + std::to_string(i) + "@example.org";
  tw::test::NotifyHarness h;
  h.add("sparkpost://me@example.org/sp-key" + path + "?batch=yes");
  auto results = h.run_text("b", "t");
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[2].json()["recipients"].size(), 500u);
  std::vector<std::string> labels;
  for (const auto& o : results[0].last_outcomes) labels.push_back(o.label.value_or(""));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"2000 recipients", "2000 recipients", "500 recipients"}));

  tw::test::NotifyHarness single;
  single.add("sparkpost://me@example.org/sp-key/a@example.org/b@example.org/c@example.org");
  auto three = single.run_text("b", "t");
  labels.clear();
  for (const auto& o : three[0].last_outcomes) labels.push_back(o.label.value_or(""));
  EXPECT_EQ(labels, (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}));
}

TEST(SparkPostPlan, ResendsAfter429) {
  struct Row {
    std::vector<std::uint16_t> answers;
    bool delivered;
    std::size_t sleeps;
  };
  const Row rows[] = {{{429, 429, 200}, true, 2}, {{429, 429, 429}, false, 2}, {{500}, false, 0}};
  for (const auto& row : rows) {
    tw::test::NotifyHarness h;
    for (std::size_t i = 0; i < row.answers.size(); ++i)
      h.platform->respond(row.answers[i],
                          "{\"errors\":[{\"message\":\"answer " + std::to_string(i) + "\"}]}");
    h.add("sparkpost://me@example.org/sp-key/a@example.org");
    auto results = h.run_text("b", "t");
    EXPECT_EQ(results[0].delivered(), row.delivered) << errors_of(results[0]);
    EXPECT_EQ(h.platform->requests.size(), row.answers.size());
    std::size_t pauses = 0;
    for (const auto d : h.platform->sleeps) pauses += d == std::chrono::seconds(5);
    EXPECT_EQ(pauses, row.sleeps);
    if (!row.delivered) {
      EXPECT_NE(errors_of(results[0]).find("answer " + std::to_string(row.answers.size() - 1)),
                std::string::npos)
          << errors_of(results[0]);
    }
    // Each resend is the same request.
    for (const auto& r : h.platform->requests) EXPECT_EQ(r.body(), h.platform->requests[0].body());
  }
}

}  // namespace api_sparkpost_test
