// AWS SNS: the constructor table, the Publish and CreateTopic requests through the recording
// platform, the reader of CreateTopic replies and the topic subject.
#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "core/url.hpp"
#include "email/mail_check.hpp"
#include "services/sms/sns.hpp"
#include "support/notify_harness.hpp"

namespace sns_test {

namespace tw = tidewing;
using namespace tw::services;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string arn_reply(std::string_view inner) {
  return std::string(
             "<CreateTopicResponse xmlns=\"http://sns.amazonaws.com/doc/2010-03-31/\">"
             "<CreateTopicResult><TopicArn>") +
         std::string(inner) + "</TopicArn></CreateTopicResult></CreateTopicResponse>";
}

}  // namespace

TEST(SnsUrl, Constructor) {
  struct Row {
    std::string url;
    std::string error = {};  // empty: constructs
    std::string secret = {}, region = {};
    std::vector<std::string> phones = {}, topics = {};
    SnsMode mode = SnsMode::Sms;
  };
  const Row rows[] = {
      {"sns://AKID/abc/def/ghi/us-east-1/15551234567",
       "",
       "abc/def/ghi",
       "us-east-1",
       {"+15551234567"},
       {}},
      {"sns://AKID/sec/EU-West-2/%23alerts/alerts/123456789/15551234567",
       "",
       "sec",
       "eu-west-2",
       {"+15551234567"},
       {"alerts", "123456789", "alerts"}},  // "#alerts" sorts first
      {"sns://AKID/sec/us-east-1/alerts/alerts",
       "",
       "sec",
       "us-east-1",
       {},
       {"alerts"},
       SnsMode::Topic},
      {"sns://AKID/sec/us-east-1?to=a,b%3Bc",
       "",
       "sec",
       "us-east-1",
       {},
       {"a", "b", "c"},
       SnsMode::Topic},
      {"sns://AKID/15551234567?secret=s3&region=US-EAST-1",
       "",
       "s3",
       "us-east-1",
       {"+15551234567"},
       {}},
      {"sns://AKID/sec/us-east-1/news?mode=s", "", "sec", "us-east-1", {}, {"news"}, SnsMode::Sms},
      {"sns://AKID/sec/us-east-1/news?mode=SM", "", "sec", "us-east-1", {}, {"news"}, SnsMode::Sms},
      {"sns://AKID/sec/us-east-1/15551234567?mode=t",
       "",
       "sec",
       "us-east-1",
       {"+15551234567"},
       {},
       SnsMode::Topic},
      {"sns://AKID/sec/us-east-1/15551234567?mode=Top",
       "",
       "sec",
       "us-east-1",
       {"+15551234567"},
       {},
       SnsMode::Topic},
      {"sns://AKID/sec/us-east-1/news?mode=smx", "the AWS SNS mode specified is invalid"},
      {"sns://AKID/sec/us-east-1/news?mode=topics", "the AWS SNS mode specified is invalid"},
      {"sns://AKID/secret/15551234567", "an invalid AWS Secret Access Key was specified"},
      {"sns://AKID/sec/15551234567?secret=s&region=east", "an invalid AWS Region was specified"},
      {"sns://%20/sec/us-east-1/news", "an invalid AWS Access Key ID was specified"},
      {"sns://AKID/%20/us-east-1/news", "an invalid AWS Secret Access Key was specified"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto url = tw::parse_url(row.url);
    ASSERT_TRUE(url);
    auto sns = parse_sns_url(*url);
    if (!row.error.empty()) {
      ASSERT_FALSE(sns);
      EXPECT_EQ(sns.error().display(), "AWS Simple Notification Service (SNS): " + row.error);
      continue;
    }
    ASSERT_TRUE(sns) << sns.error().display();
    EXPECT_EQ(sns->account.access_key_id, "AKID");
    EXPECT_EQ(sns->account.secret_access_key.expose(), row.secret);
    EXPECT_EQ(sns->account.region, row.region);
    EXPECT_EQ(sns->phones, row.phones);
    EXPECT_EQ(sns->topics, row.topics);
    EXPECT_EQ(sns->mode, row.mode);
  }
  auto token =
      parse_sns_url(tw::parse_url("sns://tok%2Fen@AKID/sec/us-east-1/news?key=K2").value());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->account.session_token->expose(), "tok/en");
  EXPECT_EQ(token->account.access_key_id, "K2");
  EXPECT_EQ(token->debug().find("sec\""), std::string::npos);
  EXPECT_EQ(sns_limits_override(*token), (tw::MessageLimits{99, 256000, 0}));
}

TEST(SnsUrl, DroppedTargetsWarn) {
  tw::test::NotifyHarness h;
  h.add("sns://AKID/sec/us-east-1/bad.name/+1%20555/15551234567");
  EXPECT_EQ(h.warnings_logged(), (std::vector<std::string>{"SNS: dropped invalid phone/topic",
                                                           "SNS: dropped invalid phone/topic"}));
}

TEST(SnsPlan, PhonesThenTopicsSigned) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, "<PublishResponse/>");
  h.platform->respond(200, arn_reply("\n  arn:aws:sns:us-east-1:123:alerts\n"));
  h.platform->respond(200, "<PublishResponse/>");
  h.add("sns://AKID/sec/us-east-1/alerts/15551234567?mode=topic");
  auto results = h.run(tw::test::text_notification("the body", "Disk\n  full"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered()) << tw::test::mail::errors_of(results[0]);
  const auto& requests = h.platform->requests;
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method(), tw::HttpMethod::Post);
    EXPECT_EQ(r.url(), "https://sns.us-east-1.amazonaws.com/");
    std::vector<std::string> names;
    for (const auto& [name, value] : r.request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Content-Type", "X-Amz-Date",
                                               "Authorization"}));
    EXPECT_TRUE(
        r.header("Authorization")
            .value_or("")
            .starts_with("AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/sns/aws4_request, "));
  }
  // Signed when sent: the publish after the lookup waits out the 2.5 s throttle.
  EXPECT_EQ(requests[0].header("X-Amz-Date"), "20240102T030405Z");
  EXPECT_EQ(requests[1].header("X-Amz-Date"), "20240102T030405Z");
  EXPECT_EQ(requests[2].header("X-Amz-Date"), "20240102T030407Z");
  EXPECT_EQ(requests[0].form(), (Pairs{{"Action", "Publish"},
                                       {"Message", "Disk\n  full\r\nthe body"},
                                       {"Version", "2010-03-31"},
                                       {"PhoneNumber", "+15551234567"}}));
  EXPECT_EQ(requests[1].form(),
            (Pairs{{"Action", "CreateTopic"}, {"Version", "2010-03-31"}, {"Name", "alerts"}}));
  EXPECT_EQ(requests[2].form(), (Pairs{{"Action", "Publish"},
                                       {"Version", "2010-03-31"},
                                       {"TopicArn", "arn:aws:sns:us-east-1:123:alerts"},
                                       {"Message", "the body"},
                                       {"Subject", "Disk full"}}));
}

TEST(SnsPlan, TopicLookupFailures) {
  tw::test::NotifyHarness h;
  h.platform->respond(200, "<CreateTopicResponse/>");
  h.add("sns://AKID/sec/us-east-1/alerts");
  auto results = h.run(tw::test::text_notification("b", "t"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].delivered());
  EXPECT_NE(tw::test::mail::errors_of(results[0]).find("could not acquire the AWS topic ARN"),
            std::string::npos)
      << tw::test::mail::errors_of(results[0]);
  EXPECT_EQ(h.platform->requests.size(), 1u);

  tw::test::NotifyHarness empty;
  empty.add("sns://AKID/sec/us-east-1/bad.name");
  auto none = empty.run(tw::test::text_notification("b", "t"));
  EXPECT_NE(tw::test::mail::errors_of(none[0]).find("no AWS targets to notify"), std::string::npos);
  EXPECT_TRUE(empty.platform->requests.empty());
}

TEST(SnsTopicReply, Reader) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {arn_reply("\r\n arn:aws:sns:eu:1:a \r\n"), "arn:aws:sns:eu:1:a"},
      {arn_reply("<![CDATA[arn:aws:sns:eu:1:b]]>"), "arn:aws:sns:eu:1:b"},
      {arn_reply("arn:aws:sns:eu:1:c&amp;d&#x41;&#66;"), "arn:aws:sns:eu:1:c&dAB"},
      {"\xEF\xBB\xBF" + arn_reply("arn:bom"), "arn:bom"},
      {"<?xml version=\"1.0\"?><!-- note --><R><TopicArn>arn:x</TopicArn></R>", "arn:x"},
      {arn_reply("arn:first") + "<Second/>", std::nullopt},
      {"<!DOCTYPE R><R><TopicArn>arn:x</TopicArn></R>", std::nullopt},
      {arn_reply("arn:&unknown;"), std::nullopt},
      {"text " + arn_reply("arn:x"), std::nullopt},
      {"<R><Other>arn:x</Other></R>", std::nullopt},
      {arn_reply(""), std::nullopt},
      {"<R><TopicArn/></R>", std::nullopt},
      {"<R><TopicArn>arn:x</TopicArn>", std::nullopt},
      {"<R><TopicArn><Inner>arn:x</Inner></TopicArn></R>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, arn] : rows) EXPECT_EQ(sns_topic_arn(body), arn) << body;
}

TEST(SnsSubject, Cleaning) {
  const std::pair<std::string, std::string> rows[] = {
      {"Disk\n  full\t!", "Disk full !"},
      {"a\xC2\xAD"
       "b\xE2\x80\x8B"
       "c\xEF\xBB\xBF"
       "d",
       "a b c d"},
      {"ctl\x01x\xC2\x85y", "ctl x y"},
      {std::string(120, 'z'), std::string(99, 'z')},
      {"  ", ""},
  };
  for (const auto& [title, subject] : rows) EXPECT_EQ(sns_subject_text(title), subject) << title;
}

TEST(SnsPlan, SignedWhenTheStepRuns) {
  auto sns = parse_sns_url(tw::parse_url("sns://AKID/sec/us-east-1/15551234567").value());
  ASSERT_TRUE(sns);
  tw::Asset asset;
  asset.app_id = "Tidewing";
  auto env = std::make_shared<tw::test::FakeEnv>();
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, env, nullptr};
  tw::PreparedMessage message;
  message.body = "b";
  auto plan = sns->build_plan(message, context);
  auto* all = plan.as<tw::plan::All>();
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->steps.size(), 1u);
  auto* labelled = all->steps[0].as<tw::plan::Labelled>();
  ASSERT_NE(labelled, nullptr);
  EXPECT_EQ(labelled->label, "+15551234567");
  auto* deferred = labelled->inner->as<tw::plan::Deferred>();
  ASSERT_NE(deferred, nullptr);
  env->advance(std::chrono::hours(25));
  auto step = deferred->next();
  auto* request = step.as<tw::plan::Request>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(tw::header_lookup(request->prepared.request, "X-Amz-Date"), "20240103T040405Z");
}

}  // namespace sns_test
