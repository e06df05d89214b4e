// Rocket.Chat: the webhook cut out of the user part, mode inference, targets, and the plans of
// the three modes on the recording platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/asset.hpp"
#include "core/url.hpp"
#include "services/chat/rocketchat.hpp"
#include "url_listing.hpp"

namespace rocketchat_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

// "Mode api_url user webhook #channels rooms @users avatar" or the error's display text.
std::string describe(std::string_view text) {
  return chat::describe_url<sv::RocketChat>(
      text, sv::rocketchat_details.constructor, [](const sv::RocketChat& rc) {
        static constexpr const char* kModes[] = {"Webhook", "Token", "Basic"};
        return fmt::format("{} {} user={} hook={} #[{}] rooms[{}] @[{}] avatar={}",
                           kModes[static_cast<int>(rc.mode)], rc.api_url, rc.user.value_or("-"),
                           rc.webhook ? rc.webhook->expose() : "-", chat::join_items(rc.channels),
                           chat::join_items(rc.rooms), chat::join_items(rc.users),
                           rc.avatar ? "yes" : "no");
      });
}

TEST(RocketChatUrl, WebhooksModesAndTargets) {
  const std::string pw32(32, 'p'), pw33(33, 't');
  const std::pair<std::string, std::string> cases[] = {
      {"rocket://abc/def@chat.example.com/%23general",
       "Webhook http://chat.example.com user=- hook=abc/def #[general] rooms[] @[] avatar=yes"},
      {"rockets://abc%2Fdef@chat.example.com:3000",
       "Webhook https://chat.example.com:3000 user=- hook=abc/def #[] rooms[] @[] avatar=yes"},
      {"rocket://bot:abc/def@chat.example.com",
       "Webhook http://chat.example.com user=bot hook=abc/def #[] rooms[] @[] avatar=yes"},
      {"rocket://chat.example.com?webhook=x%2Fy&avatar=no",
       "Webhook http://chat.example.com user=- hook=x/y #[] rooms[] @[] avatar=no"},
      {"rocket://bob:" + pw32 + "@chat.example.com/%23general",
       "Basic http://chat.example.com user=bob hook=- #[general] rooms[] @[] avatar=no"},
      {"rocket://bob:" + pw33 + "@chat.example.com/%23general",
       "Token http://chat.example.com user=bob hook=- #[general] rooms[] @[] avatar=yes"},
      {"rocket://bob:pw@chat.example.com/%23general/@alice/GENERAL123/a.b?mode=TOKEN",
       "Token http://chat.example.com user=bob hook=- #[general] rooms[GENERAL123] @[alice] "
       "avatar=yes"},
      {"rocket://bob:pw@chat.example.com/room1?to=%23b,%23a&avatar=yes",
       "Basic http://chat.example.com user=bob hook=- #[a,b] rooms[room1] @[] avatar=yes"},
      {"rocket://bob:pw@chat.example.com/@alice",
       "Rocket.Chat: no Rocket.Chat room and/or channels specified to notify"},
      {"rocket://bob:pw@chat.example.com/%23a?mode=oauth",
       "Rocket.Chat: the authentication mode specified is invalid"},
      {"rocket://bob@chat.example.com/%23a",
       "Rocket.Chat: no Rocket.Chat user/password was specified"},
      {"rocket://bob@chat.example.com/%23a?mode=basic",
       "Rocket.Chat: no Rocket.Chat user/password was specified"},
      {"rocket://bob:pw@chat.example.com/%23a?mode=webhook",
       "Rocket.Chat: no Rocket.Chat Incoming Webhook was specified"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
}

std::vector<std::string> lines(const chat::Sent& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent.requests)
    out.push_back(fmt::format("{} {}", tw::method_text(r.method()), r.url()));
  return out;
}

TEST(RocketChatPlan, WebhookWithAndWithoutTargets) {
  const auto avatar = tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 2);
  ASSERT_TRUE(avatar);
  auto sent =
      chat::send("rocket://abc/def@chat.example.com", tw::test::text_notification("hi", "T"));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(lines(sent), std::vector<std::string>{"POST http://chat.example.com/hooks/abc/def"});
  EXPECT_EQ(sent.requests[0].json(), (json{{"text", "T\r\nhi"}, {"avatar", *avatar}}));
  EXPECT_EQ(sent.requests[0].request.headers.front(), tw::Header("User-Agent", "Tidewing"));

  sent = chat::send("rocket://abc/def@chat.example.com/room7/%23dev/@ann?avatar=no",
                    tw::test::text_notification("hi"));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.requests[0].json(), (json{{"text", "hi"}, {"channel", "@ann"}}));
  EXPECT_EQ(sent.requests[1].json(), (json{{"text", "hi"}, {"channel", "#dev"}}));
  EXPECT_EQ(sent.requests[2].json(), (json{{"text", "hi"}, {"channel", "room7"}}));
}

TEST(RocketChatPlan, TokenModeUsersChannelsRooms) {
  const std::string token(40, 'k');
  auto sent = chat::send("rocket://uid1:" + token + "@chat.example.com/room7/%23dev/@ann?avatar=no",
                         tw::test::text_notification("hi"));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);
  for (const auto& r : sent.requests) {
    EXPECT_EQ(r.url(), "http://chat.example.com/api/v1/chat.postMessage");
    ASSERT_GE(r.request.headers.size(), 3u);
    EXPECT_EQ(r.request.headers[0], tw::Header("X-User-Id", "uid1"));
    EXPECT_EQ(r.request.headers[1], tw::Header("X-Auth-Token", token));
    EXPECT_EQ(r.request.headers[2], tw::Header("User-Agent", "Tidewing"));
  }
  EXPECT_EQ(sent.requests[0].json()["channel"], "@ann");
  EXPECT_EQ(sent.requests[1].json()["channel"], "#dev");
  EXPECT_EQ(sent.requests[2].json(), (json{{"text", "hi"}, {"roomId", "room7"}}));

  // Nothing to post to is a failure, not an empty success.
  sent =
      chat::send("rocket://uid1:" + token + "@chat.example.com", tw::test::text_notification("hi"));
  EXPECT_FALSE(sent.delivered());
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(" | "),
            "invalid message: no Rocket.Chat room and/or channels specified to notify");
}

TEST(RocketChatPlan, BasicLoginReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;     // "" when the posts are made
    std::size_t requests;  // in all
  };
  const Case cases[] = {
      {"refused", 401, R"({"status":"error"})", "401", 1},
      {"status error", 200, R"({"status":"error"})",
       "login: service error: could not authenticate with Rocket.Chat", 1},
      {"data not an object", 200, R"({"status":"success","data":[1]})",
       "could not authenticate with Rocket.Chat", 1},
      // A header value of another kind fails the posts and leaves the logout out.
      {"numeric token", 200, R"({"status":"success","data":{"authToken":5,"userId":"u"}})",
       "transport error: invalid Rocket.Chat auth header value", 1},
      // Absent values leave their headers out.
      {"no data", 200, R"({"status":"success"})", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent =
        chat::send("rocket://bob:pw@chat.example.com/%23dev", tw::test::text_notification("hi"),
                   [&](tw::test::RecordingPlatform& p) {
                     p.respond(static_cast<std::uint16_t>(c.status), c.body);
                   });
    EXPECT_EQ(sent.requests.size(), c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
      ASSERT_EQ(sent.requests.size(), 3u);
      EXPECT_EQ(sent.requests[1].request.headers,
                (tw::HeaderList{{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
    } else {
      EXPECT_NE(sent.errors(" | ").find(c.error), std::string::npos) << sent.errors(" | ");
    }
  }

  // A refused post names its target and the post; the logout still goes out.
  const auto sent =
      chat::send("rocket://bob:pw@chat.example.com/%23dev/%23ops",
                 tw::test::text_notification("hi"), [](tw::test::RecordingPlatform& p) {
                   p.respond(200, R"({"status":"success","data":{"authToken":"a","userId":"u"}})");
                   p.respond(500, "broken");
                 });
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(sent.requests[3].url(), "http://chat.example.com/api/v1/logout");
  EXPECT_EQ(sent.requests[3].request.headers,
            (tw::HeaderList{{"X-Auth-Token", "a"}, {"X-User-Id", "u"}}));
  ASSERT_EQ(sent.results.size(), 1u);
  const auto& outcomes = sent.results[0].last_outcomes;
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].label, "#dev");
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error->display(), "post: HTTP 500: broken");
  EXPECT_EQ(outcomes[1].label, "#ops");
  EXPECT_FALSE(outcomes[1].error);
}

}  // namespace

}  // namespace rocketchat_test
