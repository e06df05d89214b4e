// The chat services with a twist of their own, on the recording platform: Revolt's shared
// rate-limit budget (the platform's sleeps run on its virtual clock), HumHub's resumed posts
// and uploads across retries, and Webex Teams' bot limit and multipart messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/warnings.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "request_table.hpp"

namespace stateful_chat_test {

namespace tw = tidewing;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

double seconds(tw::Duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> urls(const std::vector<tw::test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.url());
  return out;
}

const std::string kRevoltApi = "https://api.revolt.chat/channels/";

TEST(RevoltService, ChannelsAndPayloads) {
  const std::string red = tw::default_asset().html_colors[0];
  const json icon = tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 3).value();
  const auto embed_post = [&](std::string channel) {
    return chat::ExpectedRequest{"POST " + kRevoltApi + channel + "/messages",
                                 {"User-Agent: Tidewing", "X-Bot-Token: Bot-tok",
                                  "Content-Type: application/json; charset=utf-8",
                                  "Accept: application/json; charset=utf-8"},
                                 json{{"embeds", json::array({json{{"title", "Alert"},
                                                                   {"description", "body"},
                                                                   {"colour", red},
                                                                   {"replies", nullptr},
                                                                   {"icon_url", icon}}})}}};
  };
  // Path and `to` ids join, sorted, each once; the embed form without a `format` key.
  const chat::RequestRow rows[] = {
      {.url = "revolt://Bot-tok/def/abc?to=jkl,ghi,abc",
       .requests = {embed_post("abc"), embed_post("def"), embed_post("ghi"), embed_post("jkl")},
       .title = "Alert"},
      {.url = "revolt://tok/"
              "a?url=https%3A%2F%2Fexample.com&icon_url=https%3A%2F%2Fexample.com%2Fi.png",
       .requests = {{"POST " + kRevoltApi + "a/messages",
                     {"User-Agent: Tidewing", "X-Bot-Token: tok", "Content-Type: *", "Accept: *"},
                     {{"embeds",
                       {{{"title", nullptr},
                         {"description", "body"},
                         {"colour", red},
                         {"replies", nullptr},
                         {"icon_url", "https://example.com/i.png"},
                         {"url", "https://example.com"}}}}}}}},
      // Any `format` key gives the content form.
      {.url = "revolt://tok/a?format=text",
       .requests = {{"POST " + kRevoltApi + "a/messages",
                     {"User-Agent: Tidewing", "X-Bot-Token: tok", "Content-Type: *", "Accept: *"},
                     {{"content", "Alert\nbody"}}}},
       .title = "Alert"},
      {.url = "revolt://tok/a?format=text",
       .requests = {{"POST " + kRevoltApi + "a/messages",
                     {"User-Agent: Tidewing", "X-Bot-Token: tok", "Content-Type: *", "Accept: *"},
                     {{"content", "body"}}}}},
      // A Markdown body keeps the embed form whatever the key says.
      {.url = "revolt://tok/a?format=markdown",
       .requests = {{"POST " + kRevoltApi + "a/messages",
                     {"User-Agent: Tidewing", "X-Bot-Token: tok", "Content-Type: *", "Accept: *"},
                     json{{"embeds", json::array({json{{"title", nullptr},
                                                       {"description", "body"},
                                                       {"colour", red},
                                                       {"replies", nullptr},
                                                       {"icon_url", icon}}})}}}}},
      {.url = "revolt://tok/x.y",
       .send_error = "service error: there were no Revolt channels to notify"},
      {.url = "revolt://%20/a", .error = "Revolt: an invalid Revolt Bot Token was specified"},
  };
  chat::check_rows(rows);

  const auto sent = chat::send("revolt://tok/c?bot_token=other&channel=d&to=a%20b,x.y,z.w",
                               tw::test::text_notification("body"));
  EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
  EXPECT_EQ(urls(sent.requests),
            (std::vector<std::string>{kRevoltApi + "a/messages", kRevoltApi + "b/messages",
                                      kRevoltApi + "c/messages", kRevoltApi + "d/messages"}));
  EXPECT_EQ(sent.requests.at(0).header("X-Bot-Token"), "other");
  EXPECT_EQ(sent.warnings,
            (std::vector<std::string>(2, "Dropped invalid Revolt channel specified")));
}

TEST(RevoltService, SpentBudgetWaitsForTheReset) {
  const tw::HeaderList spent = {{"X-RateLimit-Remaining", "0"},
                                {"X-RateLimit-Reset-After", "5000"}};
  tw::test::NotifyHarness h;
  h.platform->respond(200, "{}", spent).respond(200, "{}").respond(200, "{}", spent).respond(200);
  h.add("revolt://tok/a/b/c/d");
  const auto results = h.run_text("body");
  ASSERT_TRUE(results.at(0).delivered());
  const auto& sent = h.platform->requests;
  ASSERT_EQ(sent.size(), 4u);
  // 5 s of reset plus 2 s, measured from the first request; the throttle then has passed.
  EXPECT_NEAR(seconds(h.platform->sleeps.at(0)), 7.0, 0.01);
  EXPECT_NEAR(seconds(sent[1].at - sent[0].at), 7.0, 0.01);
  // The second answer left the budget alone (still 0, but its reset has passed): the third
  // request waits only the service's 3 s throttle.
  EXPECT_NEAR(seconds(sent[2].at - sent[1].at), 3.0, 0.01);
  // A reset counts from when its answer came, after the throttle: the fourth waits 7 s after
  // the third.
  EXPECT_NEAR(seconds(sent[3].at - sent[2].at), 7.0, 0.01);
}

TEST(RevoltService, ResetHeadersThatChangeNothingOrAreClamped) {
  struct Row {
    tw::HeaderList headers;
    double first_gap;  // seconds between the first two requests
  };
  const Row rows[] = {
      {{{"X-RateLimit-Reset-After", "5000"}}, 3.0},  // no Remaining: nothing changes
      {{{"X-RateLimit-Remaining", "3"}, {"X-RateLimit-Reset-After", "5000"}}, 3.0},
      {{{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "3600001"}}, 3602.0},
      {{{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "-5"}}, 3.0},
      {{{"X-RateLimit-Remaining", "zero"}, {"X-RateLimit-Reset-After", "5000"}}, 3.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first_gap);
    tw::test::NotifyHarness h;
    h.platform->respond(200, "{}", row.headers);
    h.add("revolt://tok/a/b");
    ASSERT_TRUE(h.run_text("body").at(0).delivered());
    const auto& sent = h.platform->requests;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NEAR(seconds(sent[1].at - sent[0].at), row.first_gap, 0.01);
  }
}

TEST(RevoltService, TwoRateLimitAnswersFailThatChannelOnly) {
  tw::test::NotifyHarness h;
  h.platform->respond(200).respond(429, "slow down").respond(429, "slow down").respond(204);
  h.add("revolt://tok/a/b/c");
  const auto results = h.run_text("body");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].delivered());
  EXPECT_EQ(urls(h.platform->requests),
            (std::vector<std::string>{kRevoltApi + "a/messages", kRevoltApi + "b/messages",
                                      kRevoltApi + "b/messages", kRevoltApi + "c/messages"}));
  std::vector<std::string> failed;
  for (const auto& outcome : results[0].last_outcomes)
    if (outcome.error)
      failed.push_back(outcome.label.value_or("") + " " + outcome.error->display());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("b ")) << failed[0];
  EXPECT_NE(failed[0].find("429"), std::string::npos) << failed[0];
}

tw::Notification with_files(std::string body, std::vector<tw::Attachment> files) {
  auto n = tw::test::text_notification(std::move(body));
  n.attachments = std::move(files);
  return n;
}

TEST(HumHubService, UrlsToPosts) {
  const auto post = [](std::string container, std::string auth) {
    return chat::ExpectedRequest{
        "POST http://127.0.0.1:8080/api/v1/post/container/" + container,
        {"User-Agent: Tidewing", "Authorization: " + auth, "Content-Type: application/json"},
        {{"data", {{"message", "body"}}}}};
  };
  const chat::RequestRow rows[] = {
      {.url = "humhub://Tok3n@127.0.0.1:8080/12/abc/0/7",
       .requests = {post("12", "Bearer Tok3n"), post("7", "Bearer Tok3n")}},
      {.url = "humhub://user:pa55@127.0.0.1:8080/5?to=%2B5,005",
       .requests = {post("5", "Basic user:pa55")}},
      {.url = "humhub://user:@127.0.0.1:8080/5", .requests = {post("5", "Bearer user")}},
      {.url = "humhub://127.0.0.1/5",
       .error = "HumHub: a HumHub bearer token or username must be specified"},
      {.url = "humhub://tok@127.0.0.1/abc/-3",
       .error = "HumHub: no valid HumHub container ID(s) were specified"},
  };
  chat::check_rows(rows);

  // Dropped ids are logged each time and enter the warnings list once.
  tw::test::NotifyHarness h;
  auto list = std::make_shared<tw::WarningsList>();
  {
    tw::WarningsScope scope(list);
    h.add("humhubs://tok@example.com/12/abc/0/7");
  }
  EXPECT_EQ(list->take(), std::vector<std::string>{"HumHub: dropping an invalid container id"});
  EXPECT_EQ(h.warnings_logged(),
            std::vector<std::string>(2, "HumHub: dropping an invalid container id"));
}

TEST(HumHubService, RetryUploadsOnlyWhatIsMissing) {
  tw::test::NotifyHarness h;
  h.platform->respond_json(200, {{"id", 42}}).respond(200).respond(500, "disk full").respond(200);
  h.add("humhub://tok@127.0.0.1/3?retry=1&wait=0");
  const auto results =
      h.run(with_files("body", {tw::attachment_from_parts("a.txt", "text/plain", "AAA"),
                                tw::attachment_from_parts("b.txt", "text/plain", "BBB")}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  const std::string upload = "http://127.0.0.1/api/v1/post/42/upload-files";
  EXPECT_EQ(urls(h.platform->requests),
            (std::vector<std::string>{"http://127.0.0.1/api/v1/post/container/3", upload, upload,
                                      upload}));
  const auto parts = chat::python_multipart(h.platform->requests.at(3));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "files[]");
  EXPECT_EQ((*parts)[0].filename, "b.txt");
  EXPECT_EQ((*parts)[0].data, "BBB");
  EXPECT_EQ(h.platform->requests.at(3).header("Authorization"), "Bearer tok");
}

TEST(HumHubService, PostAnswersWithoutUsableId) {
  const char* answers[] = {R"({})", R"({"id": 0})", R"({"id": false})", R"({"id": ""})",
                           "not json"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    tw::test::NotifyHarness h;
    h.platform->respond(200, answer);
    h.add("humhub://tok@127.0.0.1/3?retry=1&wait=0");
    const auto results =
        h.run(with_files("body", {tw::attachment_from_parts("a", "text/plain", "A")}));
    EXPECT_FALSE(results.at(0).delivered());
    // The retry does not post again; it fails the same way.
    ASSERT_EQ(h.platform->requests.size(), 1u);
    ASSERT_FALSE(results[0].last_outcomes.empty());
    EXPECT_NE(results[0].last_outcomes.back().error->display().find(
                  "failed to parse the HumHub post id; attachments not sent"),
              std::string::npos);
  }
  // Without attachments the answer is not read.
  tw::test::NotifyHarness plain;
  plain.platform->respond(200, "not json");
  plain.add("humhub://tok@127.0.0.1/3");
  EXPECT_TRUE(plain.run_text("body").at(0).delivered());
  // A failed post with attachments names the post.
  tw::test::NotifyHarness failing;
  failing.platform->respond(403, "no access");
  failing.add("humhub://tok@127.0.0.1/3");
  const auto failed =
      failing.run(with_files("body", {tw::attachment_from_parts("a", "text/plain", "A")}));
  ASSERT_FALSE(failed.at(0).delivered());
  EXPECT_NE(failed[0].last_outcomes.back().error->display().find("post: "), std::string::npos)
      << failed[0].last_outcomes.back().error->display();
  EXPECT_EQ(failing.platform->requests.size(), 1u);
}

TEST(WebexTeamsService, BotModeRaisesTheBodyLimit) {
  struct Row {
    std::string url;
    std::size_t length;
    std::size_t pieces;
  };
  const Row rows[] = {
      {"webex://tok/room?overflow=split", 7439, 1},
      {"webex://tok/room?overflow=split", 7440, 2},
      {"webex://tok/room", 20000, 1},  // upstream: any length whole
      {"wxteams://" + std::string(80, 'a') + "?overflow=split", 1000, 1},
      {"wxteams://" + std::string(80, 'a') + "?overflow=split", 1001, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " " + std::to_string(row.length));
    const auto sent =
        chat::send(row.url, tw::test::text_notification(std::string(row.length, 'x')));
    EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
    EXPECT_EQ(sent.requests.size(), row.pieces);
  }
}

TEST(WebexTeamsService, AttachmentsGoAsMultipartMessages) {
  tw::test::NotifyHarness h;
  h.add("webex://tok/room2/room1");
  const auto results =
      h.run(with_files("**hi**", {tw::attachment_from_parts("", "image/png", "PNG"),
                                  tw::attachment_from_parts("b.txt", "text/plain", "B")}));
  ASSERT_TRUE(results.at(0).delivered());
  const auto& sent = h.platform->requests;
  ASSERT_EQ(sent.size(), 4u);
  const char* rooms[] = {"room1", "room1", "room2", "room2"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].url(), "https://webexapis.com/v1/messages");
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer tok");
    const auto parts = chat::python_multipart(sent[i]);
    ASSERT_TRUE(parts);
    const bool first = i % 2 == 0;
    ASSERT_EQ(parts->size(), first ? 3u : 2u);
    EXPECT_EQ((*parts)[0].name, "roomId");
    EXPECT_EQ((*parts)[0].data, rooms[i]);
    if (first) {
      EXPECT_EQ((*parts)[1].name, "markdown");
      EXPECT_EQ((*parts)[1].data, "**hi**");
    }
    const auto& file = parts->back();
    EXPECT_EQ(file.name, "files");
    EXPECT_EQ(file.filename, first ? "file001.dat" : "b.txt");
    EXPECT_EQ(file.content_type, first ? "image/png" : "text/plain");
    EXPECT_EQ(file.data, first ? "PNG" : "B");
  }
}

}  // namespace

}  // namespace stateful_chat_test
