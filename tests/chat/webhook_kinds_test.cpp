// The single-request chat services (Stackfield, Flock, Ryver, Google Chat, Zoom, Zulip,
// Synology Chat, Nextcloud Talk and the Webex Teams webhook and text posts): one table per
// service from URL to the requests it makes or to its error, and one of its native URLs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "core/registry.hpp"
#include "request_table.hpp"
#include "services/chat/flock.hpp"
#include "services/chat/googlechat.hpp"
#include "services/chat/ryver.hpp"
#include "services/chat/stackfield.hpp"
#include "services/chat/synology.hpp"
#include "services/chat/webexteams.hpp"
#include "services/chat/zoom.hpp"

namespace webhook_kinds_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;
using tw::test::chat::BodyKind;
using tw::test::chat::RequestRow;

namespace {

const std::string kAgent = "User-Agent: Tidewing";
const std::string kJson = "Content-Type: application/json";

json image(unsigned size_index) {
  return tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, size_index).value();
}

// Every native URL of a kind to the service URL it becomes (none: not recognised).
void check_native(tw::NativeUrlParser parser,
                  std::initializer_list<std::pair<std::string, std::optional<std::string>>> rows) {
  for (const auto& [web, service] : rows) EXPECT_EQ(parser(web), service) << web;
}

TEST(StackfieldService, UrlsToRequests) {
  const std::string token = "ABCDEF01-2345-6789-abcd-ef0123456789";
  const std::string line = "POST https://www.stackfield.com/apiwh/" + token;
  const RequestRow rows[] = {
      {.url = "stackfield://" + token,
       .requests = {{line, {kAgent, kJson}, {{"Title", "Alert\r\nbody"}}}},
       .title = "Alert"},
      {.url = "stackfield://ignored?token=" + token,
       .requests = {{line, {kAgent, kJson}, {{"Title", "body"}}}}},
      {.url = "stackfield://ABCDEF01-2345-6789-abcd",
       .error = "Stackfield: an invalid Stackfield webhook token was specified"},
      {.url = "stackfield://ABCDEF01-2345-6789-abcd-ef012345678",
       .error = "Stackfield: an invalid Stackfield webhook token was specified"},
  };
  tw::test::chat::check_rows(rows);
  check_native(sv::parse_stackfield_native_url,
               {{"https://www.stackfield.com/apiwh/" + token + "/?format=text",
                 "stackfield://" + token + "/?format=text"},
                {"http://Stackfield.com/apiwh/" + token, "stackfield://" + token + "/"},
                {"https://www.stackfield.com/apiwh/ABCDEF01-2345", std::nullopt}});
}

TEST(FlockService, UrlsToRequests) {
  const std::string key = "abcdefgh-1234-ijklmnopqr";  // 24 characters
  const std::string bot = "POST https://api.flock.co/v1/chat.sendMessage";
  const auto payload = [&](std::string text, std::string name, json picture,
                           std::optional<std::string> to = {}) {
    json p = {{"token", key},
              {"flockml", std::move(text)},
              {"sendAs", {{"name", std::move(name)}, {"profileImage", std::move(picture)}}}};
    if (to) p["to"] = *to;
    return p;
  };
  const std::string hi = "<flockml>hi</flockml>";
  const RequestRow rows[] = {
      {.url = "flock://" + key,
       .requests = {{"POST https://api.flock.com/hooks/sendMessage/" + key,
                     {kAgent, kJson},
                     payload("<flockml><b>a&lt;b</b><br/>x &amp; y</flockml>", "Tidewing",
                             image(1))}},
       .title = "a<b",
       .body = "x & y"},
      {.url = "flock://" + key + "?format=html",
       .requests = {{"POST https://api.flock.com/hooks/sendMessage/" + key,
                     {kAgent, kJson},
                     payload("<flockml><i>x</i> &amp;</flockml>", "Tidewing", image(1))}},
       .body = "<i>x</i> &amp;"},
      // #G1 and g:G1 are one channel; bare ids and @ids are users.
      {.url = "flock://Bot@" + key + "/@ABC/u:abc/DEF?image=no&to=%23G1,g:G1",
       .requests = {{bot, {kAgent, kJson}, payload(hi, "Bot", nullptr, "g:G1")},
                    {bot, {kAgent, kJson}, payload(hi, "Bot", nullptr, "u:ABC")},
                    {bot, {kAgent, kJson}, payload(hi, "Bot", nullptr, "u:DEF")},
                    {bot, {kAgent, kJson}, payload(hi, "Bot", nullptr, "u:abc")}},
       .body = "hi"},
      {.url = "flock://@" + key + "/ok/x.y/%23?image=no",
       .requests = {{bot, {kAgent, kJson}, payload(hi, "Tidewing", nullptr, "u:ok")}},
       .body = "hi"},
      {.url = "flock://" + key + "/x.y/%23", .error = "Flock: no Flock targets to notify"},
      {.url = "flock://bad_key", .error = "Flock: an invalid Flock Access Key was specified"},
  };
  tw::test::chat::check_rows(rows);
  const std::string hook = "https://api.flock.com/hooks/sendMessage/";
  check_native(sv::parse_flock_native_url,
               {{hook + key, "flock://" + key + "/"},
                {hook + key + "/?image=no", "flock://" + key + "/?image=no"},
                {hook + key.substr(1), std::nullopt},
                {hook + key + "a", std::nullopt}});
}

TEST(RyverService, UrlsToRequests) {
  const std::string token = "ABCDEFGHIJ12345";
  const std::string line = "POST https://myorg.ryver.com/application/webhook/" + token;
  const RequestRow rows[] = {
      {.url = "ryver://myorg/" + token,
       .requests = {{line,
                     {kAgent, kJson},
                     {{"body", "**Alert**\r\nx"},
                      {"createSource", {{"displayName", nullptr}, {"avatar", image(1)}}}}}},
       .title = "Alert",
       .body = "x"},
      {.url = "ryver://Bot@myorg/" + token + "?mode=SLACK&image=no",
       .requests = {{line,
                     {kAgent, kJson},
                     {{"body", "**&lt;b&gt;**\r\na&lt;b &amp; c"},
                      {"createSource", {{"displayName", "Bot"}, {"avatar", nullptr}}}}}},
       .title = "<b>",
       .body = "a<b & c"},
      {.url = "ryver://myorg/" + token + "?mode=ryver&image=no",
       .requests = {{line,
                     {kAgent, kJson},
                     {{"body", "a<b & c"},
                      {"createSource", {{"displayName", nullptr}, {"avatar", nullptr}}}}}},
       .body = "a<b & c"},
      {.url = "ryver://myorg/" + token + "?mode=slack",
       .body = "x\r*\ny",
       .send_error = "invalid message: unsupported formatting sequence in message"},
      {.url = "ryver://myorg/ABCDEFGHIJ1234",
       .error = "Ryver: an invalid Ryver API Token was specified"},
      {.url = "ryver://ab/" + token, .error = "Ryver: an invalid Ryver Organization was specified"},
      {.url = "ryver://myorg/" + token + "?mode=teams",
       .error = "Ryver: the Ryver webhook mode specified is invalid"},
  };
  tw::test::chat::check_rows(rows);
  check_native(sv::parse_ryver_native_url,
               {{"https://myorg.ryver.com/application/webhook/" + token + "?mode=slack",
                 "ryver://myorg/" + token + "/?mode=slack"},
                {"https://my-org.ryver.com/application/webhook/" + token + "/",
                 "ryver://my-org/" + token + "/"},
                {"https://myorg.example.com/application/webhook/" + token, std::nullopt}});
}

TEST(GoogleChatService, UrlsToRequests) {
  const std::string base =
      "POST https://chat.googleapis.com/v1/spaces/ws1/messages?token=TOK&key=KEY";
  const std::string content = "Content-Type: application/json; charset=utf-8";
  const std::string reply = "&messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD";
  const RequestRow rows[] = {
      {.url = "gchat://ws1/KEY/TOK", .requests = {{base, {kAgent, content}, {{"text", "body"}}}}},
      {.url = "gchat://ws1/KEY/TOK/THR",
       .requests = {{base + reply,
                     {kAgent, content},
                     {{"text", "body"}, {"thread", {{"thread_key", "THR"}}}}}}},
      {.url = "gchat://ws1/KEY/TOK/THR?threadkey=other",
       .requests = {{base + reply,
                     {kAgent, content},
                     {{"text", "body"}, {"thread", {{"thread_key", "other"}}}}}}},
      {.url = "gchat://ws1/KEY/TOK/THR?thread=",
       .requests = {{base, {kAgent, content}, {{"text", "body"}}}}},
      {.url = "gchat://x/y/z?workspace=ws1&key=KEY&token=TOK",
       .requests = {{base, {kAgent, content}, {{"text", "body"}}}}},
      // Markdown input is rendered in Google Chat's markup.
      {.url = "gchat://ws1/KEY/TOK",
       .requests = {{base,
                     {kAgent, content},
                     {{"text", "*bold* <https://example.com|site> &lt;"}}}},
       .body = "**bold** [site](https://example.com) <",
       .input_format = tw::BodyFormat::Markdown},
      {.url = "gchat://ws1/KEY/TOK?key=",
       .error = "Google Chat: an invalid Google Chat Webhook Key was specified"},
      {.url = "gchat://ws1/KEY",
       .error = "Google Chat: an invalid Google Chat Webhook Token was specified"},
  };
  tw::test::chat::check_rows(rows);
  check_native(sv::parse_googlechat_native_url,
               {{"https://chat.googleapis.com/v1/spaces/AAAA_b-1/messages?key=K&token=T",
                 "gchat://AAAA_b-1/?key=K&token=T"},
                {"https://chat.googleapis.com/v1/spaces/AAAA/messages", std::nullopt},
                {"https://chat.example.com/v1/spaces/AAAA/messages?key=K", std::nullopt}});
  const auto converted = tw::add_target_url(
      *std::make_unique<tw::AsyncTidewing>(tw::notifier_new(tw::test::RecordingPlatform::make())),
      sv::parse_googlechat_native_url(
          "https://chat.googleapis.com/v1/spaces/ws1/messages?key=KEY&token=TOK")
          .value());
  EXPECT_TRUE(converted) << converted.error().display();
  sv::GoogleChat chat;
  EXPECT_EQ(chat.dialect_convert("**x**", tw::BodyFormat::Text), std::nullopt);
}

TEST(ZoomService, UrlsToRequests) {
  const std::string endpoint =
      "POST https://integrations.zoom.us/chat/webhooks/incomingwebhook/hook_1";
  const json disk_full = {{"type", "message"}, {"text", "Disk full"}};
  const RequestRow rows[] = {
      {.url = "zoom://hook_1/tok en",
       .requests = {{endpoint + "?format=full",
                     {kAgent, "Authorization: tok en", kJson},
                     {{"content", {{"head", {{"text", "Alert"}}}, {"body", {disk_full}}}}}}},
       .title = "Alert",
       .body = "Disk full"},
      {.url = "zoom://hook_1/tok?mode=F",
       .requests = {{endpoint + "?format=full",
                     {kAgent, "Authorization: tok", kJson},
                     {{"content", {{"body", {disk_full}}}}}}},
       .body = "Disk full"},
      {.url = "zoom://hook_1/tok?mode=simple",
       .requests = {{endpoint + "?format=message",
                     {kAgent, "Authorization: tok"},
                     "Alert: Disk full",
                     BodyKind::Raw}},
       .title = "Alert",
       .body = "Disk full"},
      {.url = "zoom://hook_1/ignored?mode=s&token=tok",
       .requests = {{endpoint + "?format=message",
                     {kAgent, "Authorization: tok"},
                     "Disk full",
                     BodyKind::Raw}},
       .body = "Disk full"},
      {.url = "zoom://hook_1/tok?mode=x", .error = "Zoom: the Zoom mode is invalid"},
      {.url = "zoom://hook.1/tok",
       .error = "Zoom: a Zoom webhook ID must be specified and contain only alphanumeric, "
                "hyphen, or underscore characters"},
      {.url = "zoom://hook_1", .error = "Zoom: a Zoom verification token must be specified"},
  };
  tw::test::chat::check_rows(rows);
  check_native(
      sv::parse_zoom_native_url,
      {{"https://integrations.zoom.us/chat/webhooks/incomingwebhook/abc_1", "zoom://abc_1/"},
       {"https://inbots.zoom.us/incoming/hook/abc-1/?token=tok", "zoom://abc-1/?token=tok"},
       {"https://inbots.zoom.us/incoming/hook/abc.1", std::nullopt}});
  // The web address carries no token: it must be added as a query parameter.
  tw::test::NotifyHarness h;
  const auto added = tw::add_target_url(
      h.notifier, "https://integrations.zoom.us/chat/webhooks/incomingwebhook/abc_1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "Zoom: a Zoom verification token must be specified");
}

TEST(ZulipService, UrlsToRequests) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded; charset=utf-8";
  const auto post = [&](std::string host, std::string user, json form) {
    return tw::test::chat::ExpectedRequest{
        fmt::format("POST https://{}/api/v1/messages", host),
        {kAgent, form_type, fmt::format("Authorization: Basic {}:{}", user, token)},
        std::move(form),
        BodyKind::Form};
  };
  const auto pairs = [](std::string subject, std::string type, std::string to) {
    return json::array({{"subject", subject}, {"content", "body"}, {"type", type}, {"to", to}});
  };
  const RequestRow rows[] = {
      // "-bot" is cut by the constructor and put back by the user format.
      {.url = "zulip://alerts-bot@myorg/" + token,
       .requests = {post("myorg.zulipchat.com", "alerts-bot@myorg.zulipchat.com",
                         pairs("Alert", "stream", "general"))},
       .title = "Alert"},
      {.url = "zulip://bot@chat.example.com/" + token + "/dev?to=%23general,jo%40example.org",
       .requests = {post("chat.example.com", "bot-bot@chat.example.com",
                         pairs("", "stream", "dev")),
                    post("chat.example.com", "bot-bot@chat.example.com",
                         pairs("", "stream", "general")),
                    post("chat.example.com", "bot-bot@chat.example.com",
                         pairs("", "private", "jo@example.org"))}},
      {.url = "zulip://bot@myorg/dev?token=" + token,
       .requests = {post("myorg.zulipchat.com", "bot-bot@myorg.zulipchat.com",
                         pairs("", "stream", "dev"))}},
      {.url = "zulip://myorg/" + token, .error = "Zulip: the Zulip botname specified is invalid"},
      {.url = "zulip://bot@myorg/" + token.substr(1),
       .error = "Zulip: the Zulip token specified is invalid"},
  };
  tw::test::chat::check_rows(rows);
}

TEST(SynologyService, UrlsToRequests) {
  const std::string query =
      "/webapi/entry.cgi?api=SYNO.Chat.External&method=incoming&version=2&token=";
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  const auto form = [](std::string payload) { return json::array({{"payload", payload}}); };
  const RequestRow rows[] = {
      {.url = "synology://127.0.0.1:5000/tok",
       .requests = {{"POST http://127.0.0.1:5000" + query + "tok",
                     {kAgent, form_type},
                     form(R"({"text":"a \"b\"\nc"})"),
                     BodyKind::Form}},
       .body = "a \"b\"\nc"},
      // A "+" header replaces the form type; the user with an empty password is sent.
      {.url = "synologys://user:@example.com/tok/sub?%2BContent-Type=text/plain"
              "&file_url=https%3A%2F%2Fexample.com%2Fa.png",
       .requests = {{"POST https://example.com/sub" + query + "tok",
                     {kAgent, "Content-Type: text/plain", "Authorization: Basic user:"},
                     form(R"({"file_url":"https://example.com/a.png","text":"body"})"),
                     BodyKind::Form}}},
      {.url = "synology://example.com/a/b?token=t%26x",
       .requests = {{"POST http://example.com/a/b" + query + "t%26x",
                     {kAgent, form_type},
                     form(R"({"text":"body"})"),
                     BodyKind::Form}}},
      // The token is cut from the path where it ends: the rest stays below the host.
      {.url = "synology://example.com//tok/x",
       .requests = {{"POST http://example.com/x" + query + "tok",
                     {kAgent, form_type},
                     form(R"({"text":"body"})"),
                     BodyKind::Form}}},
      {.url = "synology://example.com",
       .error = "Synology Chat: an invalid Synology token was specified"},
      {.url = "synology://exa%20mple.com/tok",
       .error = "Synology Chat: an invalid hostname or port was specified"},
  };
  tw::test::chat::check_rows(rows);
}

TEST(SynologyService, PathAfterFirstItem) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/tok", ""}, {"/tok/x/y", "/x/y"}, {"//tok/x", "/x"}, {"/tok,x", "/,x"}, {"", ""}};
  for (const auto& [path, rest] : rows) EXPECT_EQ(sv::path_after_first_item(path), rest) << path;
}

TEST(NextcloudTalkService, UrlsToRequests) {
  const std::vector<std::string> ocs = {kAgent, "OCS-APIRequest: true", "Accept: application/json",
                                        kJson};
  const auto with = [&](std::vector<std::string> extra) {
    auto headers = ocs;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const std::string api = "/ocs/v2.php/apps/spreed/api/v1/";
  const RequestRow rows[] = {
      {.url = "nctalk://user:pa%20ss@127.0.0.1:8080/room2/room1",
       .requests = {{"POST http://127.0.0.1:8080" + api + "chat/room1",
                     with({"Authorization: Basic user:pa ss"}),
                     {{"message", "Alert\r\nbody"}}},
                    {"POST http://127.0.0.1:8080" + api + "chat/room2",
                     with({"Authorization: Basic user:pa ss"}),
                     {{"message", "Alert\r\nbody"}}}},
       .title = "Alert"},
      // A secret selects the bot form, even with a user and password.
      {.url =
           "nctalks://user:pass@example.com/room?secret=s3cret&url_prefix=/nextcloud/&silent=yes",
       .requests = {{"POST https://example.com/nextcloud" + api + "bot/room/message",
                     with({"X-Nextcloud-Talk-Bot-Random: *", "X-Nextcloud-Talk-Bot-Signature: *"}),
                     {{"message", "Tidewing Notifications\r\nbody"}, {"silent", true}}}}},
      {.url = "nctalks://u:p@example.com/room?url_prefix=///&%2BAccept=text/plain",
       .requests = {{"POST https://example.com" + api + "chat/room",
                     {kAgent, "OCS-APIRequest: true", kJson, "Accept: text/plain",
                      "Authorization: Basic u:p"},
                     {{"message", "Tidewing Notifications\r\nbody"}}}}},
      {.url = "nctalk://u:p@example.com",
       .send_error = "service error: there were no Nextcloud Talk targets to notify"},
      {.url = "nctalk://user@example.com/room",
       .error = "Nextcloud Talk: specify a Nextcloud Talk user and password or bot secret"},
  };
  tw::test::chat::check_rows(rows);
}

TEST(WebexTeamsService, UrlsToRequests) {
  std::string hook_token;
  for (int i = 0; i < 40; ++i) hook_token += "a1";  // 80 letters and digits
  const std::string messages = "POST https://webexapis.com/v1/messages";
  const RequestRow rows[] = {
      {.url = "wxteams://" + hook_token,
       .requests = {{"POST https://webexapis.com/v1/webhooks/incoming/" + hook_token,
                     {kAgent, kJson},
                     {{"markdown", "body"}}}}},
      {.url = "webex://" + hook_token + "?format=text",
       .requests = {{"POST https://webexapis.com/v1/webhooks/incoming/" + hook_token,
                     {kAgent, kJson},
                     {{"text", "body"}}}}},
      // Rooms make a bot, each room one labelled post.
      {.url = "webex://" + hook_token + "/room2/room1",
       .requests = {{messages,
                     {kAgent, "Authorization: Bearer " + hook_token, kJson},
                     {{"roomId", "room1"}, {"markdown", "body"}}},
                    {messages,
                     {kAgent, "Authorization: Bearer " + hook_token, kJson},
                     {{"roomId", "room2"}, {"markdown", "body"}}}}},
      {.url = "wxteams://shorttoken?mode=bo",
       .send_error = "invalid message: Webex Teams Bot mode has no room IDs to notify"},
      {.url = "wxteams://shorttoken",
       .send_error = "invalid message: Webex Teams Bot mode has no room IDs to notify"},
      {.url = "wxteams://shorttoken?mode=Bot",
       .error = "Cisco Webex Teams: the Webex Teams mode specified is invalid"},
      {.url = "wxteams://" + hook_token + "?mode=webhooks",
       .error = "Cisco Webex Teams: the Webex Teams mode specified is invalid"},
      {.url = "wxteams://shorttoken?mode=w",
       .error = "Cisco Webex Teams: the Webex Teams webhook token specified is invalid"},
  };
  tw::test::chat::check_rows(rows);
  check_native(
      sv::parse_webexteams_native_url,
      {{"https://api.ciscospark.com/v1/webhooks/incoming/TOKEN_1/?a=b", "wxteams://TOKEN_1/?a=b"},
       {"https://WEBEXAPIS.com/v12/webhooks/incoming/T-1", "wxteams://T-1/"},
       {"https://webexapis.com/v0/webhooks/incoming/T", std::nullopt}});
}

}  // namespace

}  // namespace webhook_kinds_test
