// HomeAssistant: where the token and the service entries are found in the path, the
// persistent notification, the per-device and batched calls, and the authorisation.
#include "services/home/homeassistant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/regex.hpp"
#include "webhook/webhook_support.hpp"

namespace homeassistant_test {

namespace {

namespace tw = tidewing;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;
using webhook_test::url_error;

constexpr std::string_view kApi = "http://127.0.0.1:8123/api/services/";

struct Call {
  std::string url;
  json targets;  // null: no "targets" key
};

TEST(HomeAssistant, TokenAndEntriesFromThePath) {
  struct Case {
    std::string url;
    std::string token;
    std::vector<Call> calls;
  } cases[] = {
      {"hassio://127.0.0.1/light.turn_on/ab.cd.ef", "ab.cd.ef", {{"light/turn_on", nullptr}}},
      {"hassio://127.0.0.1/notify.before/ab.cd.ef/notify.after",
       "ab.cd.ef",
       {{"notify/after", nullptr}, {"notify/before", nullptr}}},
      {"hassio://127.0.0.1/ab.cd.ef/notify.phone:a,b,notify.tablet/mobile:z,y,z",
       "ab.cd.ef",
       {{"notify/phone", {"a"}},
        {"notify/phone", {"b"}},
        {"notify/tablet", nullptr},
        {"notify/mobile", {"y"}},
        {"notify/mobile", {"z"}}}},
      {"hassio://127.0.0.1/" + std::string(8, 'a') + "." + std::string(64, 'f') + "/Notify.Phone",
       std::string(8, 'a') + "." + std::string(64, 'f'),
       {{"Notify/Phone", nullptr}}},
      {"hassio://127.0.0.1/notify.x/light.on?token=T0k&to=script.go",
       "T0k",
       {{"notify/x", nullptr}, {"light/on", nullptr}, {"script/go", nullptr}}},
      {"hassio://127.0.0.1/a.b.c?prefix=/ha//&to=tts.say",
       "a.b.c",
       {{"/ha/api/services/tts/say", nullptr}}},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, note("the body", "the title"));
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    ASSERT_EQ(sent.requests.size(), c.calls.size()) << c.url;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& r = sent.requests[i];
      const std::string expected = c.calls[i].url.starts_with("/")
                                       ? "http://127.0.0.1:8123" + c.calls[i].url
                                       : std::string(kApi) + c.calls[i].url;
      EXPECT_EQ(r.url(), expected) << c.url;
      EXPECT_EQ(r.header("Authorization"), "Bearer " + c.token) << c.url;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("User-Agent"), "Tidewing");
      json body = {{"title", "the title"}, {"message", "the body"}};
      if (!c.calls[i].targets.is_null()) body["targets"] = c.calls[i].targets;
      EXPECT_EQ(r.json(), body) << c.url << " #" << i;
    }
  }
}

TEST(HomeAssistant, PersistentNotification) {
  const auto sent = send("hassio://127.0.0.1/T0k", note("B", "T"));
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url(), "http://127.0.0.1:8123/api/services/persistent_notification/create");
  EXPECT_EQ(r.header("Authorization"), "Bearer T0k");
  const json body = r.json();
  EXPECT_EQ(body["title"], "T");
  EXPECT_EQ(body["message"], "B");
  EXPECT_TRUE(
      tw::Regex::fixed("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
          .full_match(body["notification_id"].get<std::string>()))
      << body;

  const auto with_id = send("hassio://127.0.0.1/T0k?nid=My_id-1&prefix=/unused", note("B"));
  ASSERT_EQ(with_id.requests.size(), 1u);
  EXPECT_EQ(with_id.requests[0].url(),
            "http://127.0.0.1:8123/api/services/persistent_notification/create");
  EXPECT_EQ(with_id.requests[0].json()["notification_id"], "My_id-1");
}

TEST(HomeAssistant, BatchesOfTenUnderOneLabel) {
  std::string devices;
  for (int i = 1; i <= 23; ++i) devices += fmt::format("{}d{:02}", i == 1 ? "" : ",", i);
  const auto sent =
      send("hassio://127.0.0.1/a.b.c/notify.phone:" + devices + "?batch=yes", note("B"));
  ASSERT_TRUE(sent.delivered()) << sent.errors("; ");
  ASSERT_EQ(sent.requests.size(), 3u);
  const std::size_t sizes[] = {10, 10, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const json targets = sent.requests[i].json()["targets"];
    ASSERT_EQ(targets.size(), sizes[i]);
    EXPECT_EQ(targets[0], fmt::format("d{:02}", i * 10 + 1));
  }
  std::vector<std::string> labels;
  for (const auto& outcome : sent.results.at(0).last_outcomes)
    labels.push_back(outcome.label.value_or(""));
  EXPECT_EQ(labels, std::vector<std::string>{"notify.phone"});

  // With retries, a batch is never taken as delivered because an earlier one of its label
  // was: all are sent, and a failed batch sends its label's batches again.
  const auto retried =
      send("hassio://127.0.0.1/a.b.c/notify.phone:" + devices +
               "/notify.tv/notify.phone:d99?batch=yes&retry=1&wait=0",
           note("B"), [](tw::test::RecordingPlatform& p) { p.respond(200).respond(500); });
  EXPECT_TRUE(retried.delivered()) << retried.errors("; ");
  std::vector<std::string> sent_to;
  for (const auto& r : retried.requests) {
    const json body = r.json();
    sent_to.push_back(r.url().substr(r.url().rfind('/') + 1) + ":" +
                      (body.contains("targets") ? std::to_string(body["targets"].size()) : "-"));
  }
  EXPECT_EQ(sent_to,
            (std::vector<std::string>{"phone:10", "phone:10",                        // 2nd fails
                                      "phone:10", "phone:10", "phone:3", "phone:1",  // again
                                      "tv:-"}));
}

TEST(HomeAssistant, AuthorisationPortsAndFailures) {
  const auto basic = send("hassios://us%40r:p%3Ass@127.0.0.1/T0k", note("B"));
  ASSERT_EQ(basic.requests.size(), 1u);
  EXPECT_EQ(basic.requests[0].url(),
            "https://127.0.0.1/api/services/persistent_notification/create");
  EXPECT_EQ(basic.requests[0].header("Authorization"), "Basic " + tw::base64_encode("us@r:p:ss"));
  EXPECT_EQ(basic.requests[0].request.headers.size(), 3u);  // one Authorization only

  const auto port = send("hassios://127.0.0.1:8443/T0k", note("B"));
  ASSERT_EQ(port.requests.size(), 1u);
  EXPECT_THAT(port.requests[0].url(), testing::StartsWith("https://127.0.0.1:8443/api/"));

  // The first failing call ends the delivery.
  const auto failed = send("hassio://127.0.0.1/a.b.c/notify.one/notify.two", note("B"),
                           [](tw::test::RecordingPlatform& p) { p.respond(201); });
  EXPECT_FALSE(failed.delivered());
  EXPECT_EQ(failed.requests.size(), 1u);

  const auto dropped = send("hassio://127.0.0.1/a.b.c/bad!entry/notify.ok", note("B"));
  EXPECT_EQ(dropped.requests.size(), 1u);
  EXPECT_EQ(
      dropped.warnings,
      std::vector<std::string>{"Home Assistant: dropped invalid [domain.]service[:target] entry"});
  const auto none = send("hassio://127.0.0.1/a.b.c/bad!entry", note("B"));
  EXPECT_TRUE(none.requests.empty());
  EXPECT_THAT(none.errors("; "),
              testing::HasSubstr("no valid Home Assistant service targets to notify"));

  EXPECT_EQ(url_error("hassio://127.0.0.1"),
            "HomeAssistant: an invalid Home Assistant Long-Lived Access Token was specified");
  EXPECT_EQ(url_error("hassio://127.0.0.1/T0k?nid=a%20b"),
            "HomeAssistant: an invalid Home Assistant Notification Identifier was specified");
}

}  // namespace

}  // namespace homeassistant_test
