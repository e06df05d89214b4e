// Mattermost: URL forms and modes, webhook posts, and the bot mode's channel lookups (kept in
// the target's store), uploads and posts on the recording platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "core/url.hpp"
#include "services/chat/mattermost.hpp"
#include "url_listing.hpp"

namespace mattermost_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

// "Mode base [targets] id=[...] user=..." or the error's display text.
std::string describe(std::string_view text) {
  return chat::describe_url<sv::Mattermost>(
      text, sv::mattermost_details.constructor, [](const sv::Mattermost& mm) {
        std::vector<std::string> targets;
        for (const auto& t : mm.targets)
          targets.push_back((t.kind == sv::MattermostTarget::Kind::Id ? "+" : "#") + t.value);
        return fmt::format(
            "{} {} [{}] id=[{}] user={}", mm.mode == sv::MattermostMode::Bot ? "Bot" : "Webhook",
            mm.base, chat::join_items(targets), chat::join_items(mm.id), mm.user.value_or("-"));
      });
}

TEST(MattermostUrl, BasesIdentityTargetsAndModes) {
  const std::pair<std::string, std::string> cases[] = {
      {"mmosts://host:8443/x/y/KEY",
       "Webhook https://host:8443/x/y [] id=[mmosts,webhook,KEY,host,8443,/x/y,] user=-"},
      {"mmost://host/KEY", "Webhook http://host [] id=[mmost,webhook,KEY,host,,,] user=-"},
      {"mmost://host/KEY?to=b,a&channel=a",
       "Webhook http://host [#a,#b] id=[mmost,webhook,KEY,host,,,] user=-"},
      // Duplicates go before classification: #dev and %23dev are two targets of one name.
      {"mmost://host/KEY?team=ops&to=%23dev,%2523dev,%2Babc,%252Babc,abc,a.b",
       "Bot http://host [#dev,#dev,+abc,+abc,+abc] id=[mmost,bot,KEY,host,,,ops] user=ops"},
      {"mmost://host/KEY?mode=bot&to=%23dev",
       "Bot http://host [] id=[mmost,bot,KEY,host,,,] user=-"},
      {"mmost://host/KEY?mode=bot&to=%23dev,ch1",
       "Bot http://host [+ch1] id=[mmost,bot,KEY,host,,,] user=-"},
      {"mmost://host/KEY?mode=BO", "Bot http://host [] id=[mmost,bot,KEY,host,,,] user=-"},
      {"mmost://host/KEY?mode=w", "Webhook http://host [] id=[mmost,webhook,KEY,host,,,] user=-"},
      {"mmost://host/KEY?team=ops&mode=webhook&to=dev",
       "Webhook http://host [#dev] id=[mmost,webhook,KEY,host,,,] user=ops"},
      {"mmost://bob@host/KEY?botname=robot",
       "Webhook http://host [] id=[mmost,webhook,KEY,host,,,] user=robot"},
      {"mmost://bob@host/KEY", "Webhook http://host [] id=[mmost,webhook,KEY,host,,,] user=bob"},
      {"mmost://host/KEY?mode=hook", "Mattermost: the Mattermost mode specified is invalid"},
      {"mmost://host", "Mattermost: an invalid Mattermost Token was specified"},
      {"mmost://host:70000/KEY", "Mattermost: an invalid hostname or port was specified"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
}

TEST(MattermostUrl, VendorWebhookAddresses) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://mattermost.example.com/hooks/abc_DEF-1",
       "mmosts://mattermost.example.com/abc_DEF-1/"},
      {"http://Mattermost.example.com:8065/hooks/abc/?channel=ops",
       "mmost://Mattermost.example.com:8065/abc/?channel=ops"},
      {"https://chat.example.com/hooks/abc", std::nullopt},
      {"https://mattermost.example.com:0123/hooks/abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(sv::parse_mattermost_native_url(text), expected) << text;
}

TEST(MattermostWebhook, UserNameIconAndChannels) {
  const std::string ua = "Tidewing";
  const auto image = tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 1);
  ASSERT_TRUE(image);
  struct Case {
    std::string url;
    json payload;  // without "text"
  };
  const Case cases[] = {
      {"mmost://host/KEY", {{"username", ua}, {"icon_url", *image}}},
      {"mmost://host/KEY?icon_url=&image=yes", {{"username", ua}, {"icon_url", *image}}},
      {"mmost://host/KEY?image=no&botname=robot", {{"username", "robot"}}},
      {"mmost://host/KEY?icon_url=https%3A%2F%2Fx.io%2Fi.png&image=no",
       {{"username", ua}, {"icon_url", "https://x.io/i.png"}}},
      {"mmost://host/KEY?team=ops&mode=webhook&image=no", {{"username", "ops"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto sent = chat::send(c.url, tw::test::text_notification("hello", "T"));
    ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), "http://host/hooks/KEY");
    EXPECT_EQ(r.header("User-Agent"), ua);
    json expected = c.payload;
    expected["text"] = "T\r\nhello";
    EXPECT_EQ(r.json(), expected);
  }

  // One labelled post per channel; a refusal of one does not stop the other.
  const auto sent =
      chat::send("mmosts://host/KEY?to=b,a&image=no", tw::test::text_notification("x"),
                 [](tw::test::RecordingPlatform& p) { p.respond(500, "down").respond(200); });
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(sent.requests[0].json()["channel"], "a");
  EXPECT_EQ(sent.requests[1].json()["channel"], "b");
  ASSERT_EQ(sent.results.size(), 1u);
  EXPECT_FALSE(sent.results[0].delivered());
  EXPECT_NE(sent.errors(" | ").find("down"), std::string::npos) << sent.errors(" | ");
}

tw::Notification with_files(std::vector<tw::Attachment> files, std::string body = "B") {
  tw::Notification n = tw::test::text_notification(std::move(body));
  n.attachments = std::move(files);
  return n;
}

TEST(MattermostWebhook, AttachmentsAreNotSent) {
  const auto files = std::vector{tw::attachment_from_parts("a.txt", "text/plain", "hello")};
  auto sent = chat::send("mmost://host/KEY", with_files(files));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].json()["text"], "B");

  sent = chat::send("mmost://host/KEY", with_files(files, ""));
  EXPECT_FALSE(sent.delivered());
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(" | "), "invalid message: Mattermost webhooks do not support attachments");
}

std::vector<std::string> lines(const std::vector<tw::test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    out.push_back(fmt::format("{} {}", tw::method_text(r.method()), r.url()));
  return out;
}

TEST(MattermostBot, UploadsThenPostsWithFileIdsInOrder) {
  const auto sent =
      chat::send("mmosts://host/api-tok?mode=bot&to=ch1",
                 with_files({tw::attachment_from_parts("", "image/png", "PNGDATA"),
                             tw::attachment_from_parts("b.txt", "text/plain", "bee")}),
                 [](tw::test::RecordingPlatform& p) {
                   p.respond_json(201, {{"file_infos", {{{"id", "f1"}}}}});
                   p.respond_json(200, {{"file_infos", {{{"id", 42}}}}});
                   p.respond(201, "{}");
                 });
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  const std::vector<std::string> expected = {"POST https://host/api/v4/files",
                                             "POST https://host/api/v4/files",
                                             "POST https://host/api/v4/posts"};
  ASSERT_EQ(lines(sent.requests), expected);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.header("Authorization"), "Bearer api-tok");
    EXPECT_EQ(r.header("User-Agent"), "Tidewing");
    const auto parts = chat::python_multipart(r);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "channel_id");
    EXPECT_EQ((*parts)[0].data, "ch1");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[1].name, "files");
    EXPECT_EQ((*parts)[1].filename, i == 0 ? "file001" : "b.txt");
    EXPECT_EQ((*parts)[1].content_type, i == 0 ? "image/png" : "text/plain");
    EXPECT_EQ((*parts)[1].data, i == 0 ? "PNGDATA" : "bee");
    // A boundary of 32 lower-case hexadecimal digits, a new one per upload.
    const auto type = r.header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary.size(), 32u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (i == 1) {
      EXPECT_NE(boundary,
                sent.requests[0].header("Content-Type").value().substr(type.find('=') + 1));
    }
  }
  EXPECT_EQ(sent.requests[2].json(),
            (json{{"channel_id", "ch1"}, {"message", "B"}, {"file_ids", {"f1", 42}}}));
}

TEST(MattermostBot, UploadAndLookupReplies) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> replies;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"empty file list",
       {{201, R"({"file_infos":[]})"}},
       "+ch1",
       "Mattermost file upload returned no file ID"},
      {"empty id",
       {{201, R"({"file_infos":[{"id":""}]})"}},
       "+ch1",
       "Mattermost file upload returned no file ID"},
      {"upload refused", {{413, "too big"}}, "+ch1", "too big"},
      {"blank channel id", {{200, R"({"id":"   "})"}}, "%23ops", "Mattermost channel not found"},
      {"lookup not JSON",
       {{200, "<html>"}},
       "%23ops",
       "Mattermost channel lookup response was not JSON"},
      {"lookup no object",
       {{200, "[1]"}},
       "%23ops",
       "unexpected Mattermost channel lookup response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = c.url.starts_with('+') ? c.url.substr(1) : c.url;
    const auto sent = chat::send("mmost://host/tok?team=t&to=" + to,
                                 with_files({tw::attachment_from_parts("a", "text/plain", "x")}),
                                 [&](tw::test::RecordingPlatform& p) {
                                   for (const auto& [status, body] : c.replies)
                                     p.respond(static_cast<std::uint16_t>(status), body);
                                 });
    EXPECT_FALSE(sent.delivered());
    EXPECT_NE(sent.errors(" | ").find(c.error), std::string::npos) << sent.errors(" | ");
    EXPECT_EQ(sent.requests.size(), c.replies.size());
  }
}

TEST(MattermostBot, ChannelIdsAreLookedUpOnceAndKept) {
  tw::test::NotifyHarness h;
  h.platform->respond_json(200, {{"id", "cid-9"}});
  h.add("mmost://host:8065/tok?team=My%20Team&to=%23town-square");
  auto results = h.run_text("one");
  ASSERT_TRUE(results[0].delivered());
  ASSERT_EQ(h.platform->requests.size(), 2u);
  const auto& lookup = h.platform->requests[0];
  EXPECT_EQ(lookup.method(), tw::HttpMethod::Get);
  EXPECT_EQ(lookup.url(), "http://host:8065/api/v4/teams/name/My%20Team/channels/name/town-square");
  EXPECT_EQ(lookup.request.headers, (tw::HeaderList{{"User-Agent", "Tidewing"},
                                                    {"Accept", "application/json"},
                                                    {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(h.platform->requests[1].json(), (json{{"channel_id", "cid-9"}, {"message", "one"}}));

  results = h.run_text("two");
  ASSERT_TRUE(results[0].delivered());
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[2].url(), "http://host:8065/api/v4/posts");
  EXPECT_EQ(h.platform->requests[2].json()["channel_id"], "cid-9");
}

TEST(MattermostBot, NoChannelsLeft) {
  const auto sent =
      chat::send("mmost://host/tok?mode=bot&to=%23dev", tw::test::text_notification("x"));
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(" | "),
            "invalid message: Mattermost BOT mode has no valid channels to notify");
}

}  // namespace

}  // namespace mattermost_test
