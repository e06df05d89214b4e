// The push kinds whose character lies in their recipients: OneSignal's four target kinds and
// its batches of 2,000, Novu's batches of 100, Knock's of 1,000 and Courier's single request.
// Each request's recipient array is parsed and compared with the slice it must carry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "tools.hpp"

namespace recipients_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// "<prefix>00000" ... in byte order, joined by "/".
std::vector<std::string> ids(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("{}{:05}", prefix, i));
  return out;
}
std::string path_of(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "/" + item;
  return out;
}
std::string joined(std::span<const std::string> items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::vector<std::string> errors_for_reply(const std::string& url, std::uint16_t status,
                                          const std::string& answer) {
  return push_test::send(url, tw::test::text_notification("b"),
                         [&](tw::test::RecordingPlatform& p) { p.respond(status, answer); })
      .errors();
}

TEST(OneSignal, TargetKindsInOrder) {
  const auto sent = push_test::send_text(
      "onesignal://tpl:app1@key1/%23vip/@u42/ops@example.com/abc123/x", "the body", "");
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(sent.labels(),
            (std::vector<std::string>{"include_player_ids[0]", "include_email_tokens[0]",
                                      "include_external_user_ids[0]", "included_segments[0]"}));
  const std::pair<std::string, std::string> members[] = {
      {"include_player_ids", "abc123"},
      {"include_email_tokens", "ops@example.com"},
      {"include_external_user_ids", "u42"},
      {"included_segments", "vip"}};
  const auto asset = tw::default_asset();
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.url(), "https://api.onesignal.com/notifications");
    EXPECT_EQ(r.header("Authorization"), "Basic key1");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.json(),
              (json{{"app_id", "app1"},
                    {"template_id", "tpl"},
                    {"contents", {{"en", "the body"}}},
                    {"content_available", true},
                    {members[i].first, {members[i].second}},
                    {"large_icon", tw::asset_image_url(asset, tw::NotifyType::Info, 1).value()},
                    {"small_icon", tw::asset_image_url(asset, tw::NotifyType::Info, 0).value()}}));
  }
  const auto no_template = push_test::service_of("onesignal://app1@key1/abc");
  EXPECT_NE(no_template->debug().find("template: None"), std::string::npos) << no_template->debug();
  EXPECT_EQ(
      push_test::send_text("onesignal://app1@key1/x").errors(),
      (std::vector<std::string>{"invalid message: there are no OneSignal targets to notify"}));
}

TEST(OneSignal, BatchesOf2000) {
  const auto players = ids("p", 4500);
  const auto sent = push_test::send_text("onesignal://app1@key1" + path_of(players) + "?batch=yes");
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.labels(),
            (std::vector<std::string>{"include_player_ids[0]", "include_player_ids[2000]",
                                      "include_player_ids[4000]"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t first = i * 2000, count = std::min<std::size_t>(2000, 4500 - first);
    EXPECT_EQ(
        sent.requests[i].json()["include_player_ids"],
        json(std::vector<std::string>(players.begin() + first, players.begin() + first + count)));
  }
  const auto single = push_test::send_text("onesignal://app1@key1/bb/aa/cc");
  EXPECT_EQ(single.labels(),
            (std::vector<std::string>{"include_player_ids[0]", "include_player_ids[1]",
                                      "include_player_ids[2]"}));
  EXPECT_EQ(single.requests.at(1).json()["include_player_ids"], json({"bb"}));
}

TEST(OneSignal, ContentsLanguageAndData) {
  const std::string encoded = tw::base64_encode(R"({"k":[1,2]})");
  const auto r =
      push_test::send_text(
          "onesignal://tpl:app1@key1/abc?contents=no&language=ENGLISH&subtitle=sub&image=no"
          "&decode=yes&:obj=b64:" +
              encoded + "&:plain=b64:!!&+pb=v1&+pb=v2",
          "B", "T")
          .requests.at(0)
          .json();
  EXPECT_EQ(r, (json{{"app_id", "app1"},
                     {"template_id", "tpl"},
                     {"content_available", true},
                     {"headings", {{"en", "T"}}},
                     {"subtitle", {{"en", "sub"}}},
                     {"custom_data", {{"obj", {{"k", {1, 2}}}}, {"plain", "b64:!!"}}},
                     {"data", {{"pb", "v2"}}},
                     {"include_player_ids", {"abc"}}}));
  EXPECT_EQ(push_test::send_text("onesignal://app1@key1/abc?image=no&:obj=b64:" + encoded)
                .requests.at(0)
                .json()["custom_data"],
            (json{{"obj", "b64:" + encoded}}));
  EXPECT_EQ(
      push_test::send_text("onesignal://app1@key1/abc?lang=de").requests.at(0).json()["contents"],
      (json{{"de", "B"}}));
  const std::pair<std::string, std::string> refused[] = {
      {"onesignal://app1@%20/abc", "OneSignal: an invalid OneSignal API key was specified"},
      {"onesignal://key1/abc", "OneSignal: an invalid OneSignal Application ID was specified"},
      {"onesignal://app1@key1/abc?language=e",
       "OneSignal: an invalid OneSignal Language was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(Novu, BatchesOf100AndSubscribers) {
  const auto subscribers = ids("s", 250);
  const auto sent =
      push_test::send_text("novu://apikey1/wf" + path_of(subscribers) + "?transaction=t1");
  ASSERT_EQ(sent.requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t first = i * 100, count = std::min<std::size_t>(100, 250 - first);
    const std::span<const std::string> slice(subscribers.data() + first, count);
    EXPECT_EQ(sent.labels()[i], joined(slice));
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.url(), "https://api.novu.co/v1/events/trigger");
    EXPECT_EQ(r.header("Authorization"), "ApiKey apikey1");
    const json body = r.json();
    EXPECT_EQ(body["to"], json(std::vector<std::string>(slice.begin(), slice.end())));
    EXPECT_EQ(body["name"], "wf");
    EXPECT_EQ(body["transactionId"], "t1");
    EXPECT_EQ(body["payload"], (json{{"title", "T"}, {"body", "B"}, {"type", "info"}}));
  }
  const auto kinds = push_test::send_text(
      "novu://apikey1/wf/a/ops@example.com/%2B15551234567/%2B123/a?to=c,b&region=EU"
      "&:title=Own&:extra=1&+Authorization=ApiKey%20other");
  ASSERT_EQ(kinds.requests.size(), 1u);
  EXPECT_EQ(kinds.requests[0].url(), "https://eu.api.novu.co/v1/events/trigger");
  EXPECT_EQ(kinds.requests[0].header("Authorization"), "ApiKey other");
  EXPECT_EQ(kinds.labels(),
            (std::vector<std::string>{"a, ops@example.com, +15551234567, +123, b, c"}));
  const json body = kinds.requests[0].json();
  EXPECT_EQ(body["to"], (json{"a",
                              {{"subscriberId", "ops@example.com"}, {"email", "ops@example.com"}},
                              {{"subscriberId", "+15551234567"}, {"phone", "+15551234567"}},
                              "+123",
                              "b",
                              "c"}));
  EXPECT_EQ(body["payload"],
            (json{{"title", "Own"}, {"body", "B"}, {"type", "info"}, {"extra", "1"}}));
  EXPECT_EQ(
      push_test::send_text("novu://k/wf/a?host=127.0.0.1:8080&region=eu").requests.at(0).url(),
      "https://127.0.0.1:8080/v1/events/trigger");
  const std::pair<std::string, std::string> refused[] = {
      {"novu://apikey1", "Novu: no Novu workflow id was specified"},
      {"novu://apikey1/wf", "Novu: no Novu subscribers were specified"},
      {"novu://apikey1/wf/a?region=asia", "Novu: the Novu region specified is invalid"},
      {"novu://apikey1/wf/a?host=bad%20host", "Novu: an invalid Novu host was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(Novu, Acknowledgement) {
  const std::string url = "novu://k/wf/a";
  EXPECT_TRUE(errors_for_reply(url, 201, R"({"acknowledged":true})").empty());
  EXPECT_TRUE(errors_for_reply(url, 200, "").empty());
  EXPECT_TRUE(errors_for_reply(url, 200, R"({"data":{"acknowledged":"false"}})").empty());
  for (const char* answer : {R"({"acknowledged":false})", R"({"data":{"acknowledged":false}})"})
    EXPECT_EQ(errors_for_reply(url, 200, answer),
              (std::vector<std::string>{"service error: Novu did not acknowledge the trigger"}))
        << answer;
  EXPECT_EQ(errors_for_reply(url, 401, "").size(), 1u);
}

TEST(Knock, BatchesOf1000AndRecipients) {
  const auto recipients = ids("u", 2500);
  const auto sent = push_test::send_text("knock://sk_key/my%20flow" + path_of(recipients) +
                                         "?to=u00000&actor=me&cancel=c1");
  ASSERT_EQ(sent.requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t first = i * 1000, count = std::min<std::size_t>(1000, 2500 - first);
    const std::span<const std::string> slice(recipients.data() + first, count);
    EXPECT_EQ(sent.labels()[i], joined(slice));
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.url(), "https://api.knock.app/v1/workflows/my%20flow/trigger");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk_key");
    EXPECT_EQ(r.json(), (json{{"recipients", std::vector<std::string>(slice.begin(), slice.end())},
                              {"data", {{"title", "T"}, {"body", "B"}, {"type", "info"}}},
                              {"actor", "me"},
                              {"cancellation_key", "c1"}}));
  }
  const auto kinds = push_test::send_text(
      "knock://k/wf/ops@example.com/%2B15551234567/%2B123?host=127.0.0.1:9443/knock/&:type=custom");
  ASSERT_EQ(kinds.requests.size(), 1u);
  EXPECT_EQ(kinds.requests[0].url(), "https://127.0.0.1:9443/knock/v1/workflows/wf/trigger");
  EXPECT_EQ(kinds.requests[0].json()["recipients"],
            (json{{{"id", "ops@example.com"}, {"email", "ops@example.com"}},
                  {{"id", "+15551234567"}, {"phone_number", "+15551234567"}},
                  "+123"}));
  EXPECT_EQ(kinds.requests[0].json()["data"]["type"], "custom");
  const std::pair<std::string, std::string> refused[] = {
      {"knock://k", "Knock: no Knock workflow key was specified"},
      {"knock://k/wf", "Knock: no Knock recipients were specified"},
      {"knock://k/wf/a?host=bad_host", "Knock: an invalid Knock host was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(Courier, RecipientsTemplateAndRouting) {
  const auto one = push_test::send_text("courier://tok1/ops@example.com");
  ASSERT_EQ(one.requests.size(), 1u);
  EXPECT_EQ(one.requests[0].url(), "https://api.courier.com/send");
  EXPECT_EQ(one.requests[0].header("Authorization"), "Bearer tok1");
  EXPECT_EQ(one.requests[0].json(), (json{{"message",
                                           {{"to", {{"email", "ops@example.com"}}},
                                            {"content", {{"title", "T"}, {"body", "B"}}},
                                            {"data", json::object()}}}}));
  const auto many = push_test::send_text(
      "courier://tok1/u1/%2B15551234567?template=tpl&channels=sms,push&:title=Own&:x=1&+X-Extra=v");
  ASSERT_EQ(many.requests.size(), 1u);
  EXPECT_EQ(many.labels(), (std::vector<std::string>{"u1, +15551234567"}));
  EXPECT_EQ(many.requests[0].header("X-Extra"), "v");
  EXPECT_EQ(many.requests[0].json(),
            (json{{"message",
                   {{"to", {{{"user_id", "u1"}}, {{"phone_number", "+15551234567"}}}},
                    {"template", "tpl"},
                    {"data", {{"title", "Own"}, {"body", "B"}, {"x", "1"}}},
                    {"routing", {{"method", "single"}, {"channels", {"sms", "push"}}}}}}}));
  EXPECT_EQ(push_test::url_error("courier://tok1"),
            "Courier: no Courier recipients were specified");
}

}  // namespace

}  // namespace recipients_test
