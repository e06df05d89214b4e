// Bark: the field list, the device fan-out, the key checks, the sealed form (opened by an
// AES-GCM implementation independent of OpenSSL) and a real HTTPS delivery.
#include "services/push/bark.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace bark_test {

namespace tw = tidewing;
using nlohmann::json;
using push_test::send_text;

namespace {

TEST(Bark, FieldTable) {
  struct Case {
    std::string query;
    json expected;  // the members besides device_key, title and body
  } cases[] = {
      {"sound=Alarm", {{"sound", "alarm.caf"}}},
      {"sound=b", {{"sound", "bell.caf"}}},
      {"sound=zzz", json::object()},
      {"level=t", {{"level", "timeSensitive"}}},
      {"level=Critical", json::object()},
      {"badge=0", json::object()},
      {"badge=-2", json::object()},
      {"badge=x", json::object()},
      {"badge=3", {{"badge", 3}}},
      {"volume=0", json::object()},
      {"volume=15", {{"volume", 15}}},
      {"call=yes", {{"call", 1}}},
      {"call=no", json::object()},
      {"click=https%3A%2F%2Fexample.org%2Fa", {{"url", "https://example.org/a"}}},
      {"category=%20c%20&group=g", {{"category", "c"}, {"group", "g"}}},
      {"icon=https%3A%2F%2Fi.example%2Fx.png", {{"icon", "https://i.example/x.png"}}},
  };
  for (const auto& c : cases) {
    // image=no keeps the asset's icon out, so each row shows only its own member.
    const auto sent =
        send_text("bark://127.0.0.1/dev?image=no&" + c.query, "the body", "the title");
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    json expected = c.expected;
    expected["device_key"] = "dev";
    expected["title"] = "the title";
    expected["body"] = "the body";
    EXPECT_EQ(sent.requests[0].json(), expected) << c.query;
  }
}

TEST(Bark, RequestFrameDevicesAndImage) {
  const auto sent = send_text("bark://127.0.0.1:8080/b/a/b?to=c,d", "x", "");
  ASSERT_EQ(sent.requests.size(), 4u);
  const std::vector<std::string> keys = {
      sent.requests[0].json()["device_key"], sent.requests[1].json()["device_key"],
      sent.requests[2].json()["device_key"], sent.requests[3].json()["device_key"]};
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "http://127.0.0.1:8080/push");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_FALSE(r.header("Authorization"));
  // An empty title takes the asset's description; the default image is the 128x128 icon.
  EXPECT_EQ(r.json()["title"], "Tidewing Notifications");
  ASSERT_TRUE(r.json().contains("icon"));
  EXPECT_EQ(r.json()["icon"],
            tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 2).value());

  const auto secure = send_text("barks://u@127.0.0.1/dev");
  ASSERT_EQ(secure.requests.size(), 1u);
  EXPECT_EQ(secure.requests[0].url(), "https://127.0.0.1/push");
  EXPECT_EQ(secure.requests[0].header("Authorization"), "Basic " + tw::base64_encode("u:"));
}

TEST(Bark, MarkdownBodyTravelsUnderItsOwnMember) {
  tw::Notification n = tw::test::text_notification("*x*", "t");
  n.input_format = tw::BodyFormat::Markdown;
  const auto sent = push_test::send("bark://127.0.0.1/dev?format=markdown", n);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].json()["markdown"], "*x*");
  EXPECT_FALSE(sent.requests[0].json().contains("body"));
}

TEST(Bark, RefusedUrlsAndEmptyDeviceList) {
  EXPECT_EQ(push_test::url_error("bark://127.0.0.1/d?key=12345678901234567890"),
            "Bark: the Bark encryption key must contain exactly 16, 24, or 32 ASCII characters");
  EXPECT_EQ(push_test::url_error("bark://127.0.0.1/d?key=%C3%A9234567890123456"),
            "Bark: the Bark encryption key must contain only ASCII characters");
  EXPECT_EQ(push_test::url_error("bark://127.0.0.1/d?key=%C3%A923456789012345"),
            "Bark: the Bark encryption key must contain only ASCII characters");
  const auto sent = send_text("bark://127.0.0.1");
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_EQ(sent.errors(), std::vector<std::string>{"Bark: there are no Bark devices to notify"});
}

TEST(Bark, FailedDeviceDoesNotStopTheOthers) {
  const auto sent =
      push_test::send("bark://127.0.0.1/a/b", tw::test::text_notification("x"),
                      [](tw::test::RecordingPlatform& p) { p.respond(500).respond(200); });
  EXPECT_EQ(sent.requests.size(), 2u);
  EXPECT_FALSE(sent.delivered());
}

// Opens the sealed bodies with @noble/ciphers' AES-GCM, the "iv" text as the nonce.
TEST(Bark, SealedBodiesOpenWithAnIndependentGcm) {
  push_test::ScratchDir dir;
  if (!push_test::node_modules()) {
    if (tw::test::under_ci()) FAIL() << "npm test tools missing";
    GTEST_SKIP() << "npm test tools missing";
  }
  const std::string keys[] = {"0123456789abcdef", "0123456789abcdef01234567",
                              "0123456789abcdef0123456789abcdef"};
  for (const auto& key : keys) {
    const auto sent = send_text("bark://127.0.0.1/dev?sound=bell&badge=2&image=no&key=" + key,
                                "sealed \"body\" é", "the title");
    ASSERT_EQ(sent.requests.size(), 1u);
    const json body = sent.requests[0].json();
    EXPECT_EQ(sent.requests[0].body(), body.dump());  // ciphertext, device_key, iv
    EXPECT_EQ(body["device_key"], "dev");
    EXPECT_EQ(body["iv"].get<std::string>().size(), 12u);
    const std::string script = R"JS(
const { gcm } = require('@noble/ciphers/aes');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const key = Buffer.from(input.key, 'ascii');
const nonce = Buffer.from(input.iv, 'ascii');
const plain = gcm(key, nonce).decrypt(Buffer.from(input.ciphertext, 'base64'));
process.stdout.write(Buffer.from(plain).toString('utf8'));
)JS";
    json input = {{"key", key}, {"iv", body["iv"]}, {"ciphertext", body["ciphertext"]}};
    const auto opened = push_test::run_node(dir, script, input.dump());
    ASSERT_EQ(opened.code, 0) << key.size();
    // Compact and in list order: title, body, sound, badge.
    EXPECT_EQ(opened.out,
              R"({"title":"the title","body":"sealed \"body\" é","sound":"bell.caf","badge":2})")
        << key.size();
  }
}

TEST(Bark, DebugFormAndLogsHideSecrets) {
  const auto service =
      push_test::service_of("bark://u:pw-secret@127.0.0.1/devsecret?key=0123456789abcdef");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->debug(),
            "Bark { notify_url: \"http://127.0.0.1/push\", user: Some(\"u\"), password: "
            "Some(\"***\"), targets: [\"***\"], include_image: true, sound: None, category: "
            "None, group: None, level: None, click: None, badge: None, volume: None, icon: "
            "None, call: false, key: Some(\"***\") }");
  const auto sent = push_test::send("bark://u:pw-secret@127.0.0.1/devsecret?key=0123456789abcdef",
                                    tw::test::text_notification("x"),
                                    [](tw::test::RecordingPlatform& p) { p.respond(500); });
  EXPECT_FALSE(sent.delivered());
  EXPECT_EQ(push_test::leaked_secret(push_test::visible_texts(sent),
                                     {"pw-secret", "devsecret", "0123456789abcdef"}),
            std::nullopt);
}

// barks:// with Basic credentials against a local HTTPS server that trusts the test CA.
TEST(Bark, RealWireHttps) {
  push_test::RecordingServer server(true);
  if (!server.running()) {
    if (tw::test::under_ci()) FAIL() << "no local HTTPS server";
    GTEST_SKIP() << "no local HTTPS server";
  }
  const auto run = push_test::shell(
      "SSL_CERT_FILE=" + push_test::shell_quote(std::getenv("SSL_CERT_FILE")) + " " +
      push_test::shell_quote(tw::test::tidewing_bin()) + " -b 'wire body' -t 'wire title' " +
      push_test::shell_quote("barks://user:pw@127.0.0.1:" + std::to_string(server.port()) +
                             "/devB/devA?sound=minuet&level=p&badge=4&volume=5"));
  EXPECT_EQ(run.code, 0);
  const json got = server.received();
  ASSERT_EQ(got.size(), 2u);
  const char* order[] = {"devA", "devB"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i]["method"], "POST");
    EXPECT_EQ(got[i]["path"], "/push");
    std::string auth;
    for (const auto& h : got[i]["headers"])
      if (h[0] == "Authorization") auth = h[1];
    EXPECT_EQ(auth, "Basic " + tw::base64_encode("user:pw"));
    const json body = json::parse(*tw::base64_decode(got[i]["body"].get<std::string>()));
    EXPECT_EQ(body["device_key"], order[i]);
    EXPECT_EQ(body["sound"], "minuet.caf");
    EXPECT_EQ(body["level"], "passive");
    EXPECT_EQ(body["badge"], 4);
    EXPECT_EQ(body["volume"], 5);
    EXPECT_EQ(body["body"], "wire body");
  }
}

}  // namespace

}  // namespace bark_test
