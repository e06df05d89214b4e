// Slack delivery on the recording platform: posts, e-mail lookups, uploads, the replies that
// are accepted or refused, what a retry skips, and the workflow webhooks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/attachment.hpp"
#include "services/chat/slack.hpp"
#include "support/forwarding_platform.hpp"

namespace slack_delivery_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

constexpr std::string_view kToken = "xoxb-1234-abcd";
const std::string kBot = "slack://" + std::string(kToken);
const std::string kApi = "https://slack.com/api/";
const std::string kUploadTo = "https://files.slack.com/upload/v1/abc";

tw::Notification with_files(std::vector<tw::Attachment> files, std::string body = "B") {
  tw::Notification n = tw::test::text_notification(std::move(body), "T");
  n.attachments = std::move(files);
  return n;
}

void upload_replies(tw::test::RecordingPlatform& p, std::string_view file_id, int channels) {
  p.respond_json(200, {{"ok", true}, {"file_id", file_id}, {"upload_url", kUploadTo}});
  p.respond(200, "OK - 42");
  for (int i = 0; i < channels; ++i)
    p.respond_json(200, {{"ok", true}, {"files", {{{"id", file_id}}}}});
}

std::vector<std::string> lines(const chat::Sent& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent.requests)
    out.push_back(fmt::format("{} {}", tw::method_text(r.method()), r.url()));
  return out;
}

TEST(SlackDelivery, BotPostsThenUploadsEveryFileToEveryChannel) {
  const auto sent =
      chat::send(kBot + "/alerts/dev?footer=no",
                 with_files({tw::attachment_from_parts("a.txt", "text/plain", "hello"),
                             tw::attachment_from_parts("b.bin", "application/octet-stream", "xy")}),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
                   p.respond_json(200, {{"ok", true}, {"channel", "C2"}});
                   upload_replies(p, "F1", 2);
                   upload_replies(p, "F2", 2);
                 });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  const std::vector<std::string> expected = {
      "POST " + kApi + "chat.postMessage",
      "POST " + kApi + "chat.postMessage",
      "GET " + kApi + "files.getUploadURLExternal?filename=a.txt&length=5",
      "POST " + kUploadTo,
      "POST " + kApi + "files.completeUploadExternal",
      "POST " + kApi + "files.completeUploadExternal",
      "GET " + kApi + "files.getUploadURLExternal?filename=b.bin&length=2",
      "POST " + kUploadTo,
      "POST " + kApi + "files.completeUploadExternal",
      "POST " + kApi + "files.completeUploadExternal",
  };
  ASSERT_EQ(lines(sent), expected);
  const auto& r = sent.requests;

  const tw::HeaderList post_headers = {{"User-Agent", "Tidewing"},
                                       {"Accept", "application/json"},
                                       {"Content-Type", "application/json; charset=utf-8"},
                                       {"Authorization", "Bearer " + std::string(kToken)}};
  EXPECT_EQ(r[0].request.headers, post_headers);
  EXPECT_EQ(r[0].json()["channel"], "#alerts");
  EXPECT_EQ(r[1].json()["channel"], "#dev");
  EXPECT_FALSE(r[0].json().contains("thread_ts"));
  EXPECT_EQ(r[2].request.headers, post_headers);
  EXPECT_EQ(r[2].json(), json::object());

  ASSERT_GE(r[3].request.headers.size(), 4u);
  EXPECT_EQ(r[3].request.headers[0], tw::Header("User-Agent", "Tidewing"));
  EXPECT_EQ(r[3].request.headers[1], tw::Header("Accept", "application/json"));
  EXPECT_EQ(r[3].request.headers[2], tw::Header("Authorization", "Bearer " + std::string(kToken)));
  EXPECT_TRUE(
      r[3].header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));

  EXPECT_EQ(r[4].json(),
            json({{"channel_id", "C1"}, {"files", {{{"id", "F1"}, {"title", "a.txt"}}}}}));
  EXPECT_EQ(r[5].json(),
            json({{"channel_id", "C2"}, {"files", {{{"id", "F1"}, {"title", "a.txt"}}}}}));
  EXPECT_EQ(r[8].json(),
            json({{"channel_id", "C1"}, {"files", {{{"id", "F2"}, {"title", "b.bin"}}}}}));
}

TEST(SlackDelivery, UnnamedAttachmentIsAnnouncedAsFile001) {
  const auto sent =
      chat::send(kBot, with_files({tw::attachment_from_parts("", "image/png", "PNG")}),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
                   upload_replies(p, "F1", 1);
                 });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(sent.requests[1].url(),
            kApi + "files.getUploadURLExternal?filename=file001.dat&length=3");
  const auto parts = chat::python_multipart(sent.requests[2]);
  ASSERT_TRUE(parts) << "python3 is missing";
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].content_type, std::nullopt);
  EXPECT_EQ((*parts)[0].data, "PNG");
}

TEST(SlackDelivery, RetrySkipsAcceptedPostsAndUploadsToTheStoredChannels) {
  const auto sent = chat::send(
      kBot + "/alerts/dev?retry=1",
      with_files({tw::attachment_from_parts("a.txt", "text/plain", "hello")}),
      [](tw::test::RecordingPlatform& p) {
        p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
        p.respond_json(200, {{"ok", true}, {"channel", "C2"}});
        p.respond_json(200, {{"ok", true}, {"file_id", "F1"}, {"upload_url", kUploadTo}});
        p.respond(500, "busy");
        upload_replies(p, "F9", 2);
      });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  const std::vector<std::string> expected = {
      "POST " + kApi + "chat.postMessage",
      "POST " + kApi + "chat.postMessage",
      "GET " + kApi + "files.getUploadURLExternal?filename=a.txt&length=5",
      "POST " + kUploadTo,
      "GET " + kApi + "files.getUploadURLExternal?filename=a.txt&length=5",
      "POST " + kUploadTo,
      "POST " + kApi + "files.completeUploadExternal",
      "POST " + kApi + "files.completeUploadExternal",
  };
  ASSERT_EQ(lines(sent), expected);
  EXPECT_EQ(sent.requests[6].json()["channel_id"], "C1");
  EXPECT_EQ(sent.requests[7].json()["channel_id"], "C2");
}

TEST(SlackDelivery, RetryOfASplitMessagePostsEveryPiece) {
  // The second piece is refused once; the retry must post it, not take the first piece's
  // record for its own.
  const std::string body = std::string(30000, 'a') + " " + std::string(30000, 'b');
  const auto sent = chat::send(kBot + "?retry=1&overflow=split", tw::test::text_notification(body),
                               [](tw::test::RecordingPlatform& p) {
                                 p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
                                 p.respond(500, "busy");
                                 p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
                               });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto text = [&](std::size_t i) {
    return sent.requests[i].json()["attachments"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(text(0).substr(0, 1), "a");
  EXPECT_EQ(text(1).substr(0, 1), "b");
  EXPECT_EQ(text(2).substr(0, 1), "b");
}

TEST(SlackDelivery, OneLookupServesEveryPieceForAnEmailTarget) {
  const std::string body = std::string(30000, 'a') + " " + std::string(30000, 'b');
  const auto sent =
      chat::send(kBot + "/jo@example.com?overflow=split", tw::test::text_notification(body),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond_json(200, {{"ok", true}, {"user", {{"id", "U77"}}}});
                   p.respond_json(200, {{"ok", true}, {"channel", "D1"}});
                   p.respond_json(200, {{"ok", true}, {"channel", "D1"}});
                 });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto& lookup = sent.requests[0];
  EXPECT_EQ(lookup.url(), kApi + "users.lookupByEmail?email=jo%40example.com");
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                  {"Content-Type", "application/x-www-form-urlencoded"},
                                  {"Authorization", "Bearer " + std::string(kToken)}};
  EXPECT_EQ(lookup.request.headers, headers);
  EXPECT_EQ(lookup.body(), "");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent.requests[i].url(), kApi + "chat.postMessage");
    EXPECT_EQ(sent.requests[i].json()["channel"], "U77");
    EXPECT_FALSE(sent.requests[i].json().contains("thread_ts"));
  }
}

TEST(SlackDelivery, TargetForms) {
  const auto sent =
      chat::send(kBot + "/+C0ENC/chan:1712.0001/%40user/" + std::string(33, 'x'),
                 tw::test::text_notification("B"), [](tw::test::RecordingPlatform& p) {
                   for (int i = 0; i < 3; ++i) p.respond_json(200, {{"ok", true}});
                 });
  EXPECT_FALSE(sent.delivered());
  EXPECT_NE(sent.errors(" | ").find("invalid Slack target"), std::string::npos)
      << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);  // byte order: "+C0ENC", "@user", "chan:1712.0001"
  EXPECT_EQ(sent.requests[0].json()["channel"], "C0ENC");
  EXPECT_EQ(sent.requests[1].json()["channel"], "@user");
  EXPECT_EQ(sent.requests[2].json()["channel"], "#chan");
  EXPECT_EQ(sent.requests[2].json()["thread_ts"], "1712.0001");
  EXPECT_FALSE(sent.requests[0].json().contains("thread_ts"));

  // Outside bot mode an e-mail target fails while the others are posted.
  const auto hook =
      chat::send("slack://T1/B2/C3/jo@example.com/ops", tw::test::text_notification("B"),
                 [](tw::test::RecordingPlatform& p) { p.respond(200, "ok"); });
  ASSERT_EQ(hook.requests.size(), 1u);
  EXPECT_EQ(hook.requests[0].json()["channel"], "#ops");
  EXPECT_NE(hook.errors(" | ").find("e-mails can only be resolved in bot mode"), std::string::npos)
      << hook.errors(" | ");
}

TEST(SlackDelivery, AnUnexpectedReplyStopsTheLaterSteps) {
  const auto sent = chat::send(kBot + "/a/b/c@example.com",
                               with_files({tw::attachment_from_parts("a.txt", "text/plain", "x")}),
                               [](tw::test::RecordingPlatform& p) { p.respond(200, "[1]"); });
  EXPECT_FALSE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 1u) << "no further post, lookup or upload after the abort";
  EXPECT_NE(sent.errors(" | ").find("unexpected Slack response"), std::string::npos)
      << sent.errors(" | ");
}

TEST(SlackDelivery, UploadStepFailures) {
  struct Case {
    std::string name;
    std::vector<tw::Result<tw::HttpResponse>> replies;  // after the post
    std::string error;
    std::size_t requests;
  };
  const auto ok_json = [](json value) { return tw::test::http_response(200, value.dump()); };
  const Case cases[] = {
      {"plain http upload URL",
       {ok_json({{"ok", true}, {"file_id", "F1"}, {"upload_url", "http://files.slack.com/u"}})},
       "Slack did not return an upload URL",
       2},
      {"no file id",
       {ok_json({{"ok", true}, {"upload_url", kUploadTo}})},
       "Slack did not return an upload URL",
       2},
      {"complete without files",
       {ok_json({{"ok", true}, {"file_id", "F1"}, {"upload_url", kUploadTo}}),
        tw::test::http_response(200, "OK"), ok_json({{"ok", true}})},
       "Slack did not complete the upload",
       4},
      {"refused upload",
       {ok_json({{"ok", true}, {"file_id", "F1"}, {"upload_url", kUploadTo}}),
        tw::test::http_response(403, "denied")},
       "denied",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent =
        chat::send(kBot, with_files({tw::attachment_from_parts("a", "text/plain", "x")}),
                   [&](tw::test::RecordingPlatform& p) {
                     p.respond_json(200, {{"ok", true}, {"channel", "C1"}});
                     for (const auto& reply : c.replies) p.respond(reply);
                   });
    EXPECT_FALSE(sent.delivered());
    EXPECT_NE(sent.errors(" | ").find(c.error), std::string::npos) << sent.errors(" | ");
    EXPECT_EQ(sent.requests.size(), c.requests);
  }
  // A post reply without a channel cannot carry the files.
  const auto no_channel =
      chat::send(kBot, with_files({tw::attachment_from_parts("a", "text/plain", "x")}),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond_json(200, {{"ok", true}});
                 });
  EXPECT_NE(no_channel.errors(" | ").find("Slack did not identify the attachment channel"),
            std::string::npos);
  EXPECT_EQ(no_channel.requests.size(), 1u);
}

TEST(SlackDelivery, RepliesAcceptedAndRefused) {
  struct Case {
    sv::SlackMode mode;
    std::uint16_t status;
    std::string body;
    char outcome;  // 'a' accepted, 'r' refused (status error), 'u' unexpected
  };
  using M = sv::SlackMode;
  const Case cases[] = {
      {M::Webhook, 200, "ok", 'a'},
      {M::Webhook, 200, "OK", 'r'},
      {M::WebhookGov, 200, "invalid_token", 'r'},
      {M::Webhook, 404, "ok", 'r'},
      {M::Workflow, 200, "anything", 'a'},
      {M::Trigger, 500, "", 'r'},
      {M::Bot, 200, R"({"ok": true, "channel": "C1"})", 'a'},
      {M::Bot, 400, R"({"ok": true})", 'r'},
      {M::Bot, 200, R"({"ok": false, "error": "OK"})", 'r'},
      {M::Bot, 200, R"({"ok": false, "message": {"text": "all OK"}})", 'r'},
      {M::Bot, 200, R"({"channel": "OK"})", 'r'},
      {M::Bot, 200, "OK - 123", 'a'},
      {M::Bot, 200, "fine", 'r'},
      {M::Bot, 500, "OK", 'r'},
      {M::Bot, 200, "[1]", 'u'},
      {M::Bot, 200, "\"OK\"", 'u'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", sv::slack_mode_debug_name(c.mode), c.status, c.body));
    const auto judged = sv::check_slack_ok(c.mode, tw::test::http_response(c.status, c.body));
    switch (c.outcome) {
      case 'a':
        ASSERT_TRUE(judged && *judged);
        break;
      case 'u':
        ASSERT_TRUE(judged);
        EXPECT_FALSE(*judged);
        break;
      default:
        ASSERT_FALSE(judged);
        EXPECT_TRUE(std::holds_alternative<tw::error::HttpStatus>(judged.error().kind) ||
                    std::holds_alternative<tw::error::HttpRetry>(judged.error().kind))
            << judged.error().display();
    }
  }
  const auto lost = sv::check_slack_ok(
      M::Bot, tw::Result<tw::HttpResponse>(std::unexpect, tw::NotifyError::transient("reset")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), tw::NotifyError::transient("reset").display());

  // Through the engine: a refused bot reply that mentions OK is not a delivery.
  const auto sent =
      chat::send(kBot, tw::test::text_notification("B"), [](tw::test::RecordingPlatform& p) {
        p.respond(200, R"({"ok": false, "error": "not_in_channel", "echo": "OK"})");
      });
  EXPECT_FALSE(sent.delivered());
}

TEST(SlackDelivery, WorkflowAndTriggerPayloads) {
  struct Case {
    std::string url;
    std::string title;
    std::string request_url;
    std::string text;
  };
  const Case cases[] = {
      {"slack://T1/A2/B3/C4?mode=workflow", "Up", "https://hooks.slack.com/workflows/T1/A2/B3/C4",
       "Up: B"},
      {"slack://T1/A2/B3/C4?mode=workflow", "", "https://hooks.slack.com/workflows/T1/A2/B3/C4",
       "B"},
      {"slack://T1/A2/B3?mode=trigger", "Up", "https://hooks.slack.com/triggers/T1/A2/B3", "Up: B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.title);
    const auto sent = chat::send(c.url, tw::test::text_notification("B", c.title),
                                 [](tw::test::RecordingPlatform& p) { p.respond(200, "{}"); });
    ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), c.request_url);
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.json(), json({{"text", c.text}}));
  }
}

TEST(SlackDelivery, RemoteTemplateIsFetchedOnceAcrossSends) {
  const std::string url = "https://127.0.0.1:9/t.json";
  const std::string tmpl =
      R"({"blocks": [{"type": "section", "text": {"type": "mrkdwn", "text": "{{app_body}}"}}]})";
  const std::string slack_url = kBot + "?template=https%3A%2F%2F127.0.0.1%3A9%2Ft.json";

  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::string>> answers;  // for each fetch, in order
    std::vector<std::string> requests;                           // over two sends
  };
  const std::string get = "GET " + url, post = "POST " + kApi + "chat.postMessage";
  const Case cases[] = {
      {"cached after the first load", {{200, tmpl}}, {get, post, post}},
      {"a refused fetch is made again", {{404, "{}"}, {200, tmpl}}, {get, get, post}},
      {"a response over 35000 bytes is made again",
       {{200, tmpl + std::string(35001, ' ')}, {200, tmpl}},
       {get, get, post}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::test::NotifyHarness h;
    std::size_t fetch = 0;
    h.platform->set_fallback(
        [&](const tw::OutgoingRequest& request) -> tw::Result<tw::HttpResponse> {
          if (request.url != url)
            return tw::test::http_response(200, R"({"ok": true, "channel": "C"})");
          EXPECT_EQ(request.body_limit, 35000u);
          const auto& [status, body] = c.answers.at(std::min(fetch++, c.answers.size() - 1));
          // As the client does: a body over the request's limit is no response.
          if (request.body_limit != 0 && body.size() > request.body_limit)
            return std::unexpected(tw::NotifyError::transient("response too large"));
          return tw::test::http_response(status, body);
        });
    h.add(slack_url);
    h.run_text("one");
    h.run_text("two");
    std::vector<std::string> seen;
    for (const auto& r : h.platform->requests)
      seen.push_back(fmt::format("{} {}", tw::method_text(r.method()), r.url()));
    EXPECT_EQ(seen, c.requests);
    const auto& last = h.platform->requests.back();
    if (last.method() == tw::HttpMethod::Post) {
      EXPECT_EQ(last.json()["attachments"][0]["blocks"][0]["text"]["text"], "two");
    }
  }
}

// The bot flow with one attachment over the real client: post, upload URL, upload, complete.
TEST(SlackOverTheRealClient, BotFlowWithOneAttachment) {
  tw::test::ForwardingHarness h(
      "    default_type application/json;\n"
      "    location /api/chat.postMessage { return 200 '{\"ok\":true,\"channel\":\"C1\"}'; }\n"
      "    location /api/files.getUploadURLExternal {\n"
      "      return 200 "
      "'{\"ok\":true,\"file_id\":\"F1\",\"upload_url\":\"https://files.slack.com/upload/v1/"
      "abc\"}';\n"
      "    }\n"
      "    location /upload/ { return 200 'OK - 3'; }\n"
      "    location /api/files.completeUploadExternal { return 200 "
      "'{\"ok\":true,\"files\":[{\"id\":\"F1\"}]}'; }\n");
  NEED_HTTPS_SINK(h.sink);
  h.add(kBot + "/alerts");
  const auto results =
      h.run(with_files({tw::attachment_from_parts("a.txt", "text/plain", "abc")}, "over the wire"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  std::vector<std::string> seen;
  for (const auto& line : h.sink.log_lines()) {
    const auto open = line.find('"');
    seen.push_back(line.substr(open + 1, line.find(" HTTP/1.1\"") - open - 1) +
                   line.substr(line.rfind(' ')));
  }
  const std::vector<std::string> expected = {
      "POST /api/chat.postMessage 200",
      "GET /api/files.getUploadURLExternal?filename=a.txt&length=3 200",
      "POST /upload/v1/abc 200",
      "POST /api/files.completeUploadExternal 200",
  };
  EXPECT_EQ(seen, expected);
  const auto sent = h.platform->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].url(), kApi + "chat.postMessage");
  EXPECT_EQ(sent[0].json()["channel"], "#alerts");
  EXPECT_EQ(sent[2].url(), kUploadTo);
  EXPECT_EQ(sent[3].json()["channel_id"], "C1");
}

}  // namespace

}  // namespace slack_delivery_test
