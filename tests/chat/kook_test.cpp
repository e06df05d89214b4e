// Kook: URL modes and targets, the bot mode's text posts and attachment chain with its shared
// flags, the reply codes, the webhook mode and the heading dialect, on the recording platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/attachment.hpp"
#include "core/url.hpp"
#include "services/chat/kook.hpp"
#include "url_listing.hpp"

namespace kook_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

const std::string kApi(sv::kKookApiBase);

std::string describe(std::string_view text) {
  return chat::describe_url<sv::Kook>(text, sv::kook_details.constructor, [](const sv::Kook& kook) {
    return fmt::format("{} {} #[{}] @[{}]", kook.mode == sv::KookMode::Bot ? "Bot" : "Webhook",
                       kook.token.expose(), chat::join_items(kook.channels),
                       chat::join_items(kook.dm_users));
  });
}

TEST(KookUrl, ModesTargetsAndWarnings) {
  const std::pair<std::string, std::string> cases[] = {
      {"kook://tok/%23100/100/@200/12abc/@", "Bot tok #[100] @[200]"},
      {"kook://tok?to=300,%23301,301&mode=BOT", "Bot tok #[301,300] @[]"},
      {"kook://tok?mode=Web", "Webhook tok #[] @[]"},
      {"kook://tok?mode=w", "Webhook tok #[] @[]"},
      {"kook://ignored?token=T%2F1", "Bot T/1 #[] @[]"},
      {"kook://tok?mode=bots", "Kook: the Kook mode specified is not valid"},
      {"kook://tok?mode=hook", "Kook: the Kook mode specified is not valid"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;

  const auto sent =
      chat::send("kook://tok/%23100/100/@200/12abc/@", tw::test::text_notification("x"));
  EXPECT_EQ(sent.warnings, (std::vector<std::string>{"dropping invalid Kook channel ID",
                                                     "dropping invalid Kook DM user ID"}));
  EXPECT_EQ(sent.requests.size(), 2u);
}

TEST(KookUrl, VendorWebhookAddresses) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.kookapp.cn/api/v3/incoming/Ab_=+-9", "kook://Ab_=+-9/?mode=webhook"},
      {"http://WWW.KOOKAPP.CN/api/v3/incoming/key/??x=1&y=2", "kook://key/?mode=webhook&x=1&y=2"},
      {"https://example.com/api/v3/incoming/key", std::nullopt},
      {"https://www.kookapp.cn/api/v3/incoming/", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(sv::parse_kook_native_url(text), expected) << text;
}

tw::Notification with_files(std::vector<tw::Attachment> files, std::string body = "B") {
  tw::Notification n = tw::test::text_notification(std::move(body));
  n.attachments = std::move(files);
  return n;
}

std::vector<std::string> lines(const chat::Sent& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent.requests) {
    std::string what = r.url().substr(kApi.size());
    if (r.url().ends_with("/create") && !r.url().ends_with("asset/create")) {
      const json body = r.json();
      what += fmt::format(" {} {} {}", body["target_id"].get<std::string>(),
                          body["type"].get<int>(), body["content"].get<std::string>());
    }
    out.push_back(what);
  }
  return out;
}

TEST(KookBot, TextPostsThenEachAttachmentToEveryTarget) {
  const auto sent =
      chat::send("kook://tok/%2311/@22",
                 with_files({tw::attachment_from_parts("a.png", "image/png", "PNG"),
                             tw::attachment_from_parts("", "text/plain", "txt"),
                             tw::attachment_from_parts("c.gif", "image/gif", "GIF")}),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond(200, R"({"code":0})").respond(200, R"({"code":0})");
                   for (const char* url : {"https://cdn/a", "https://cdn/b", "https://cdn/c"}) {
                     p.respond_json(200, {{"code", 0}, {"data", {{"url", url}}}});
                     p.respond(200, R"({"code":0})").respond(200, R"({"code":0})");
                   }
                 });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  const std::vector<std::string> expected = {
      "/message/create 11 9 B",
      "/direct-message/create 22 9 B",
      "/asset/create",
      "/message/create 11 2 https://cdn/a",
      "/direct-message/create 22 2 https://cdn/a",
      "/asset/create",
      "/message/create 11 4 https://cdn/b",
      "/direct-message/create 22 4 https://cdn/b",
      "/asset/create",
      "/message/create 11 2 https://cdn/c",
      "/direct-message/create 22 2 https://cdn/c",
  };
  ASSERT_EQ(lines(sent), expected);
  const auto& r = sent.requests;
  EXPECT_EQ(r[0].request.headers, (tw::HeaderList{{"User-Agent", "Tidewing"},
                                                  {"Authorization", "Bot tok"},
                                                  {"Content-Type", "application/json"}}));
  EXPECT_EQ(r[3].request.headers, r[0].request.headers);
  ASSERT_EQ(r[5].request.headers.size(), 3u);
  EXPECT_EQ(r[5].request.headers[0], tw::Header("User-Agent", "Tidewing"));
  EXPECT_EQ(r[5].request.headers[1], tw::Header("Authorization", "Bot tok"));
  const auto part = chat::python_multipart(r[5]);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->size(), 1u);
  EXPECT_EQ((*part)[0].name, "file");
  EXPECT_EQ((*part)[0].filename, "attachment.dat");
  EXPECT_EQ((*part)[0].content_type, "text/plain");
  EXPECT_EQ((*part)[0].data, "txt");
}

TEST(KookBot, ReplyCodesAndWhatTheyStop) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // answers with status 200, in order
    std::string error;                 // "" for a delivery
    std::vector<std::string> sent;
  };
  const auto file = std::vector{tw::attachment_from_parts("a.png", "image/png", "PNG")};
  const Case cases[] = {
      {"code 0 and no code",
       {R"({"code":0})", "{}", R"({"data":{"url":"u"}})", "{}", "{}"},
       "",
       {"/message/create 1 9 B", "/message/create 2 9 B", "/asset/create", "/message/create 1 2 u",
        "/message/create 2 2 u"}},
      {"an HTML page",
       {"<html>ok</html>", "<html>ok</html>", R"({"data":{"url":"u"}})", "{}", "{}"},
       "",
       {"/message/create 1 9 B", "/message/create 2 9 B", "/asset/create", "/message/create 1 2 u",
        "/message/create 2 2 u"}},
      // A refused post keeps the attachments back; the other target is still posted to.
      {"error code",
       {R"({"code":40100})", "{}"},
       "service error: Kook error code=40100, message=Unknown",
       {"/message/create 1 9 B", "/message/create 2 9 B"}},
      // An unexpected reply halts everything after it.
      {"unexpected reply",
       {"[1]"},
       "service error: unexpected Kook response",
       {"/message/create 1 9 B"}},
      {"no upload URL",
       {"{}", "{}", R"({"data":{"url":""}})"},
       "service error: Kook CDN upload returned no URL",
       {"/message/create 1 9 B", "/message/create 2 9 B", "/asset/create"}},
      {"upload data not an object",
       {"{}", "{}", R"({"data":"x"})"},
       "service error: unexpected Kook upload response",
       {"/message/create 1 9 B", "/message/create 2 9 B", "/asset/create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent =
        chat::send("kook://tok/1/2", with_files(file), [&](tw::test::RecordingPlatform& p) {
          for (const auto& body : c.replies) p.respond(200, body);
        });
    EXPECT_EQ(lines(sent), c.sent);
    if (c.error.empty())
      EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
    else
      EXPECT_NE(sent.errors(" | ").find(c.error), std::string::npos) << sent.errors(" | ");
  }
  // The message names what it was given.
  const auto sent = chat::send("kook://tok/1", tw::test::text_notification("B"),
                               [](tw::test::RecordingPlatform& p) {
                                 p.respond(200, R"({"code":"40000","message":"bad target"})");
                               });
  EXPECT_NE(sent.errors(" | ").find(R"(Kook error code="40000", message=bad target)"),
            std::string::npos)
      << sent.errors(" | ");
}

TEST(KookWebhook, KeyInThePathAndTextOnly) {
  auto sent = chat::send("kook://x?mode=webhook&token=a%2Fb%3Fc%20d",
                         with_files({tw::attachment_from_parts("a.png", "image/png", "PNG")}));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].url(), kApi + "/incoming/a/b?c%20d");
  EXPECT_EQ(sent.requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.requests[0].json(), (json{{"type", 9}, {"content", "B"}}));

  // A body prepared as text is message type 1.
  sent = chat::send("kook://key?mode=webhook&format=text", tw::test::text_notification("B"));
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].json(), (json{{"type", 1}, {"content", "B"}}));

  sent = chat::send("kook://key?mode=webhook",
                    with_files({tw::attachment_from_parts("a", "text/plain", "x")}, ""));
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(" | "), "invalid message: Kook webhooks do not support attachments");

  sent = chat::send("kook://tok", tw::test::text_notification("x"));
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(" | "), "service error: Kook: no targets specified");
}

TEST(KookDialect, HeadingsBecomeBoldOutsideFences) {
  tw::Notification n = tw::test::text_notification("## Sub\n```\n# kept\n```\ntext", "Title");
  n.input_format = tw::BodyFormat::Markdown;
  const auto sent = chat::send("kook://key?mode=webhook", n);
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  EXPECT_EQ(sent.requests[0].json(),
            (json{{"type", 9}, {"content", "**Title**\n**Sub**\n```\n# kept\n```\ntext"}}));
  EXPECT_EQ(sv::kook_dialect_convert("# h", tw::BodyFormat::Text), std::nullopt);
}

}  // namespace

}  // namespace kook_test
