// Kodi and Enigma2: the pop-up call of Kodi's JSON-RPC interface and the message request of
// an Enigma2 receiver, with the reply check Enigma2 needs.
#include "services/home/enigma2.hpp"
#include "services/home/kodi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "webhook/webhook_support.hpp"

namespace kodi_enigma2_test {

namespace {

namespace tw = tidewing;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;

TEST(Kodi, EndpointImageAndType) {
  constexpr std::string_view kMask = "https://img.test/{TYPE}-{XY}.png";
  struct Case {
    std::string url;
    tw::NotifyType type;
    std::string endpoint;
    json params;  // besides title and message
  } cases[] = {
      {"xbmc://127.0.0.1",
       tw::NotifyType::Warning,
       "http://127.0.0.1:8080/jsonrpc",
       {{"displaytime", 12000}, {"image", "https://img.test/warning-128x128.png"}}},
      {"kodi://127.0.0.1",
       tw::NotifyType::Success,
       "http://127.0.0.1/jsonrpc",
       {{"displaytime", 12000},
        {"image", "https://img.test/success-128x128.png"},
        {"type", "info"}}},
      {"kodis://127.0.0.1:9090?duration=-5",
       tw::NotifyType::Failure,
       "https://127.0.0.1:9090/jsonrpc",
       {{"displaytime", 5000},
        {"image", "https://img.test/failure-128x128.png"},
        {"type", "error"}}},
      {"kodi://127.0.0.1?image=no",
       tw::NotifyType::Warning,
       "http://127.0.0.1/jsonrpc",
       {{"displaytime", 12000}}},
      {"xbmc://127.0.0.1:81?duration=9223372036854775807",
       tw::NotifyType::Info,
       "http://127.0.0.1:81/jsonrpc",
       {{"displaytime", INT64_MAX}, {"image", "https://img.test/info-128x128.png"}}},
      {"kodi://127.0.0.1",
       tw::NotifyType::Info,
       "http://127.0.0.1/jsonrpc",
       {{"displaytime", 12000}}},
  };
  for (const auto& c : cases) {
    tw::test::NotifyHarness h;
    // The last case: an asset without images sends neither "image" nor "type".
    if (&c == &cases[std::size(cases) - 1])
      h.notifier.asset.image_url_mask.reset();
    else
      h.notifier.asset.image_url_mask = std::string(kMask);
    h.add(c.url);
    const auto results = h.run(note("the body", "the title", c.type));
    EXPECT_TRUE(results.at(0).delivered()) << c.url;
    ASSERT_EQ(h.platform->requests.size(), 1u) << c.url;
    const auto& r = h.platform->requests[0];
    EXPECT_EQ(r.url(), c.endpoint);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Tidewing");
    EXPECT_FALSE(r.header("Authorization"));
    json params = c.params;
    params["title"] = "the title";
    params["message"] = "the body";
    EXPECT_EQ(
        r.json(),
        (json{
            {"jsonrpc", "2.0"}, {"method", "GUI.ShowNotification"}, {"params", params}, {"id", 1}}))
        << c.url;
  }
}

TEST(Kodi, BasicAuthenticationAndOnly200) {
  const auto sent = send("kodi://k%40di:pw@127.0.0.1:8080", note("B"),
                         [](tw::test::RecordingPlatform& p) { p.respond(204); });
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].header("Authorization"), "Basic " + tw::base64_encode("k@di:pw"));
  EXPECT_FALSE(sent.delivered());
}

TEST(Enigma2, MessageRequest) {
  struct Case {
    std::string url;
    tw::NotifyType type;
    std::string request;
  } cases[] = {
      {"enigma2://127.0.0.1:8001/web/", tw::NotifyType::Success,
       "http://127.0.0.1:8001/web/api/message?text=the+body&type=1&timeout=13"},
      {"enigma2s://127.0.0.1?timeout=-10", tw::NotifyType::Warning,
       "https://127.0.0.1/api/message?text=the+body&type=2&timeout=-1"},
      {"enigma2://127.0.0.1/a//b//?timeout=0", tw::NotifyType::Failure,
       "http://127.0.0.1/a/b/api/message?text=the+body&type=3&timeout=0"},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, note("the body", "", c.type), [](tw::test::RecordingPlatform& p) {
      p.respond(200, R"({"result": true, "message": "ok"})");
    });
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].method(), tw::HttpMethod::Get);
    EXPECT_EQ(sent.requests[0].url(), c.request);
    EXPECT_EQ(sent.requests[0].header("User-Agent"), "Tidewing");
  }
  const auto sent =
      send("enigma2://u:p@127.0.0.1?+X-Extra=1&+User-Agent=mine", note("B"),
           [](tw::test::RecordingPlatform& p) { p.respond(200, R"({"result": 1})"); });
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].header("X-Extra"), "1");
  EXPECT_EQ(sent.requests[0].header("User-Agent"), "mine");
  EXPECT_EQ(sent.requests[0].header("Authorization"), "Basic " + tw::base64_encode("u:p"));
}

TEST(Enigma2, RepliesMustAcknowledge) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;  // "": delivered
  } cases[] = {
      {200, R"({"result": true, "anything": [1]})", ""},
      {200, R"({"result": "yes"})", ""},
      {200, R"({"result": false})", "there was no server acknowledgement"},
      {200, R"({"result": 0})", "there was no server acknowledgement"},
      {200, R"({"message": "ok"})", "there was no server acknowledgement"},
      {200, R"([true])", "there was no server acknowledgement"},
      {200, "not json", "there was no server acknowledgement"},
      {500, R"({"result": true})", "500"},
  };
  for (const auto& c : cases) {
    const auto sent = send("enigma2://127.0.0.1", note("B"),
                           [&](tw::test::RecordingPlatform& p) { p.respond(c.status, c.body); });
    EXPECT_EQ(sent.delivered(), c.error.empty()) << c.body;
    if (!c.error.empty()) {
      EXPECT_THAT(sent.errors("; "), testing::HasSubstr(c.error)) << c.body;
    }
  }
}

}  // namespace

}  // namespace kodi_enigma2_test
