// LaMetric: device and cloud mode as the URL selects them, their requests, the settings that
// fall back silently, the sound table and the vendor's widget-update URL.
#include "services/home/lametric.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "webhook/webhook_support.hpp"

namespace lametric_test {

namespace {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;
using webhook_test::url_error;

const std::string kToken = std::string(40, 'A') + std::string(40, '7') + "==";
constexpr std::string_view kCloud =
    "https://developer.lametric.com/api/v1/dev/widget/update/com.lametric.";

TEST(Lametric, ModeFromTheUrl) {
  struct Case {
    std::string url;
    std::string endpoint;
    std::string auth_header;  // Authorization for devices, X-Access-Token in the cloud
  } cases[] = {
      {"lametric://" + kToken + "@myapp", std::string(kCloud) + "myapp/1", kToken},
      {"lametric://" + kToken + "@com.lametric.my-app/7", std::string(kCloud) + "my-app/7", kToken},
      {"lametrics://x@127.0.0.1?app=com.lametric.abc/3&token=" + kToken,
       std::string(kCloud) + "abc/3", kToken},
      {"lametric://x@127.0.0.1?app_id=abc&token=" + kToken + "&app_ver=4",
       std::string(kCloud) + "abc/4", kToken},
      {"lametric://K3y@127.0.0.1", "http://127.0.0.1:8080/api/v2/device/notifications",
       "Basic " + tw::base64_encode("dev:K3y")},
      {"lametrics://admin:K3y@localhost:4343", "https://localhost:4343/api/v2/device/notifications",
       "Basic " + tw::base64_encode("admin:K3y")},
      {"lametric://ignored@127.0.0.1:0?apikey=Other&mode=device",
       "http://127.0.0.1:8080/api/v2/device/notifications",
       "Basic " + tw::base64_encode("dev:Other")},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, note("the body", "", tw::NotifyType::Failure));
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), c.endpoint) << c.url;
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Tidewing");
    if (c.endpoint.starts_with("https://developer")) {
      EXPECT_EQ(r.header("X-Access-Token"), c.auth_header);
      EXPECT_FALSE(r.header("Authorization"));
      EXPECT_EQ(r.json(),
                (json{{"frames", {{{"icon", "i9184"}, {"index", 0}, {"text", "the body"}}}}}));
    } else {
      EXPECT_EQ(r.header("Authorization"), c.auth_header);
      EXPECT_EQ(
          r.json(),
          (json{{"icon_type", "none"},
                {"lifetime", 120000},
                {"model", {{"cycles", 1}, {"frames", {{{"icon", "i9184"}, {"text", "the body"}}}}}},
                {"priority", "info"}}));
    }
  }
}

TEST(Lametric, DeviceSettings) {
  struct Case {
    std::string query;
    tw::NotifyType type;
    json model_extra;  // cycles, icon and sound
    std::string priority;
    std::string icon_type;
  } cases[] = {
      {"?cycles=0", tw::NotifyType::Info, {{"cycles", 1}, {"icon", "i620"}}, "info", "none"},
      {"?cycles=-3&priority=critical&icon_type=alert",
       tw::NotifyType::Success,
       {{"cycles", 3}, {"icon", "i9182"}},
       "critical",
       "alert"},
      {"?cycles=x&priority=Critical&icon_type=bogus&icon=%23%20i77%20",
       tw::NotifyType::Warning,
       {{"cycles", 1}, {"icon", "i77"}},
       "info",
       "none"},
      {"?sound=knock",
       tw::NotifyType::Info,
       {{"cycles", 1},
        {"icon", "i620"},
        {"sound", {{"category", "notifications"}, {"id", "knock-knock"}, {"repeat", 1}}}},
       "info",
       "none"},
      {"?sound=%20a1%20",
       tw::NotifyType::Info,
       {{"cycles", 1},
        {"icon", "i620"},
        {"sound", {{"category", "alarms"}, {"id", "alarm13"}, {"repeat", 1}}}},
       "info",
       "none"},
      {"?sound=nosuchsound",
       tw::NotifyType::Info,
       {{"cycles", 1}, {"icon", "i620"}},
       "info",
       "none"},
  };
  for (const auto& c : cases) {
    const auto sent = send("lametric://K3y@127.0.0.1" + c.query, note("B", "", c.type));
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    const json body = sent.requests[0].json();
    json model = body["model"];
    const json frame = model["frames"][0];
    EXPECT_EQ(frame["text"], "B");
    json got = {{"cycles", model["cycles"]}, {"icon", frame["icon"]}};
    if (model.contains("sound")) got["sound"] = model["sound"];
    EXPECT_EQ(got, c.model_extra) << c.query;
    EXPECT_EQ(body["priority"], c.priority) << c.query;
    EXPECT_EQ(body["icon_type"], c.icon_type) << c.query;
  }
}

TEST(Lametric, SoundNames) {
  using Sound = std::optional<std::pair<std::string_view, std::string_view>>;
  const std::pair<std::string_view, Sound> cases[] = {
      {"knock", std::pair{"notifications", "knock-knock"}},
      {"p3", std::pair{"notifications", "positive3"}},
      {"alarm1", std::pair{"alarms", "alarm13"}},  // the first row with a name beginning so
      {"a", std::pair{"alarms", "alarm13"}},
      {"a09", std::pair{"alarms", "alarm9"}},
      {"+", std::pair{"notifications", "positive1"}},
      {"++", std::pair{"notifications", "positive2"}},
      {"---", std::pair{"notifications", "negative3"}},
      {"dog0", std::pair{"notifications", "dog2"}},
      {"email", std::pair{"notifications", "letter_email"}},
      {"win02", std::pair{"notifications", "win2"}},
      {"Knock", std::nullopt},
      {"xyz", std::nullopt},
  };
  for (const auto& [text, sound] : cases) EXPECT_EQ(sv::lametric_sound(text), sound) << text;
}

TEST(Lametric, RefusedUrlsAndStatuses) {
  const std::pair<std::string, std::string> refused[] = {
      {"lametric://K3y@127.0.0.1?mode=Cloud", "LaMetric: an invalid LaMetric Mode was specified"},
      {"lametric://K3y@127.0.0.1?mode=cloud",
       "LaMetric: an invalid LaMetric Application Access Token was specified"},
      {"lametric://K3y@127.0.0.1/2",
       "LaMetric: an invalid LaMetric Application Access Token was specified"},
      {"lametric://" + kToken + "@_app",
       "LaMetric: an invalid LaMetric Application ID was specified"},
      {"lametric://" + kToken + "@app?app_ver=0",
       "LaMetric: an invalid LaMetric Application Version was specified"},
      {"lametric://%20@127.0.0.1", "LaMetric: an invalid LaMetric Device API Key was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(url_error(url), error) << url;

  for (const std::uint16_t status : {200, 201, 202}) {
    const auto sent = send("lametric://K3y@127.0.0.1", note("B"),
                           [&](tw::test::RecordingPlatform& p) { p.respond(status); });
    EXPECT_EQ(sent.delivered(), status != 202) << status;
  }
}

TEST(Lametric, NativeUrl) {
  EXPECT_EQ(
      sv::parse_lametric_native_url(
          "https://developer.lametric.com/api/v1/dev/widget/update/com.lametric.abc123/2?token=" +
          kToken),
      "lametrics://abc123/2/?token=" + kToken);
  EXPECT_EQ(
      sv::parse_lametric_native_url("http://host:1/api/v2/dev/widget/update/com.lametric.xyz/"),
      "lametric://xyz/");
  EXPECT_EQ(sv::parse_lametric_native_url("https://host/api/v1/dev/widget/update/org.other.abc"),
            std::nullopt);

  const auto sent =
      send("https://developer.lametric.com/api/v1/dev/widget/update/com.lametric.abc123/2?token=" +
               kToken,
           note("B"));
  ASSERT_EQ(sent.requests.size(), 1u) << sent.errors("; ");
  EXPECT_EQ(sent.requests[0].url(), std::string(kCloud) + "abc123/2");
  EXPECT_EQ(sent.requests[0].header("X-Access-Token"), kToken);
}

}  // namespace

}  // namespace lametric_test
