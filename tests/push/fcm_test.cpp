// Firebase Cloud Messaging: the constructor's rules, the key-file checks, the RS256 assertion
// (checked against openssl and npm jose), the token exchange and the messages it releases.
#include "services/push/fcm.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "support/paths.hpp"
#include "support/recording_platform.hpp"
#include "tools.hpp"

namespace fcm_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;

namespace {

// Two RSA keys made by openssl once per run: PKCS#1 ("RSA PRIVATE KEY") and PKCS#8.
struct Keys {
  push_test::ScratchDir dir;
  std::string pkcs1, pkcs8;
  bool ok = false;
  Keys() {
    const auto q = push_test::shell_quote;
    ok = push_test::shell("openssl genrsa -traditional -out " + q(dir.file("k1.pem")) + " 2048")
                 .code == 0 &&
         push_test::shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                          q(dir.file("k8.pem")))
                 .code == 0;
    pkcs1 = dir.read("k1.pem");
    pkcs8 = dir.read("k8.pem");
    ok = ok && pkcs1.find("BEGIN RSA PRIVATE KEY") != std::string::npos &&
         pkcs8.find("BEGIN PRIVATE KEY") != std::string::npos;
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

#define REQUIRE_KEYS()                                       \
  do {                                                       \
    if (!keys().ok) {                                        \
      if (tw::test::under_ci()) FAIL() << "openssl missing"; \
      GTEST_SKIP() << "openssl missing";                     \
    }                                                        \
  } while (0)

json key_file(const std::string& pem, std::string project = "proj") {
  return {{"type", "service_account"},
          {"project_id", std::move(project)},
          {"private_key_id", "kid-1"},
          {"private_key", pem},
          {"client_email", "robot@proj.iam.example"},
          {"token_uri", "https://127.0.0.1:9/token"}};
}

constexpr const char* kKeyPath = "/keys/sa.json";

push_test::Sent send_with_key(const std::string& url, const std::string& key_text,
                              std::function<void(tw::test::RecordingPlatform&)> script = {},
                              std::string body = "the body") {
  return push_test::send(url, tw::test::text_notification(std::move(body), "the title"),
                         [&](tw::test::RecordingPlatform& p) {
                           p.put_file(kKeyPath, key_text);
                           if (script) script(p);
                         });
}

void token_reply(tw::test::RecordingPlatform& p) {
  p.respond_json(200, {{"access_token", "ya29.token"}, {"expires_in", 3599}});
}

TEST(Fcm, ConstructorTable) {
  const std::pair<std::string, std::string> refused[] = {
      {"fcm://proj/t",
       "Firebase Cloud Messaging: the FCM legacy API (server key) was shut down in July 2024: give "
       "the project ID and ?keyfile= with a service account JSON key"},
      {"fcm://proj/t?mode=legacy&keyfile=/k",
       "Firebase Cloud Messaging: the FCM legacy API (server key) was shut down in July 2024: give "
       "the project ID and ?keyfile= with a service account JSON key"},
      {"fcm://proj/t?mode=oauth2", "Firebase Cloud Messaging: no FCM JSON KeyFile was specified"},
      {"fcm://proj/t?mode=other&keyfile=/k",
       "Firebase Cloud Messaging: the FCM mode specified is invalid"},
      {"fcm://proj/t?keyfile=/k&priority=urgent",
       "Firebase Cloud Messaging: an invalid FCM Priority was specified"},
      {"fcm://%20/t?keyfile=/k",
       "Firebase Cloud Messaging: an invalid FCM Project ID was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;

  struct Case {
    std::string query;
    std::string priority, color, image;
  } cases[] = {
      {"priority=Normal", "Some(\"normal\")", "Off", "false"},
      {"priority=nor", "Some(\"normal\")", "Off", "false"},
      {"priority=n", "Some(\"normal\")", "Off", "false"},
      {"priority=hi", "Some(\"high\")", "Off", "false"},
      {"priority=m", "Some(\"min\")", "Off", "false"},
      {"color=%23FF8800", "None", "Rgb(\"ff8800\")", "false"},
      {"color=F80", "None", "Rgb(\"ff8800\")", "false"},
      {"color=yes", "None", "Asset", "false"},
      {"color=no", "None", "Off", "false"},
      {"image_url=https%3A%2F%2Fi.example%2Fa.png", "None", "Off", "true"},
      {"image_url=https%3A%2F%2Fi.example%2Fa.png&image=no", "None", "Off", "false"},
  };
  for (const auto& c : cases) {
    const auto service = push_test::service_of("fcm://proj/b/%23news/a/b?keyfile=/k&" + c.query);
    ASSERT_TRUE(service) << c.query;
    const std::string debug = service->debug();
    EXPECT_NE(debug.find("priority: " + c.priority), std::string::npos) << debug;
    EXPECT_NE(debug.find("color: " + c.color), std::string::npos) << debug;
    EXPECT_NE(debug.find("include_image: " + c.image), std::string::npos) << debug;
    EXPECT_NE(debug.find(R"(targets: ["#news", "a", "b"])"), std::string::npos) << debug;
  }
}

TEST(Fcm, AssertionMatchesOpensslAndVerifiesWithJose) {
  REQUIRE_KEYS();
  push_test::ScratchDir dir;
  const bool jose = push_test::have_node_tools();
  for (const auto* pem : {&keys().pkcs1, &keys().pkcs8}) {
    const std::int64_t now = tw::test::FakeEnv::kStartSeconds;
    const auto made = sv::build_fcm_assertion(key_file(*pem).dump(), "proj", now);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->token_uri, "https://127.0.0.1:9/token");
    const auto dot = made->assertion.rfind('.');
    const std::string input = made->assertion.substr(0, dot);
    // PKCS#1 v1.5 is deterministic: openssl's signature of the same input is ours.
    dir.write("input", input);
    dir.write("key.pem", *pem);
    const auto theirs = push_test::shell("openssl dgst -sha256 -sign " +
                                         push_test::shell_quote(dir.file("key.pem")) + " " +
                                         push_test::shell_quote(dir.file("input")));
    EXPECT_EQ(tw::base64url_encode(theirs.out), made->assertion.substr(dot + 1));

    if (!jose) continue;
    const std::string script = R"JS(
const jose = require('jose');
const crypto = require('crypto');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const key = crypto.createPublicKey(crypto.createPrivateKey(input.pem));
jose.jwtVerify(input.jwt, key, { algorithms: ['RS256'], audience: input.aud,
                                 currentDate: new Date(input.now * 1000) })
  .then(r => process.stdout.write(JSON.stringify({ header: r.protectedHeader, claims: r.payload })))
  .catch(e => { process.stdout.write('error ' + e.message); process.exit(1); });
)JS";
    const json in = {
        {"pem", *pem}, {"jwt", made->assertion}, {"aud", made->token_uri}, {"now", now}};
    const auto verified = push_test::run_node(dir, script, in.dump());
    ASSERT_EQ(verified.code, 0) << verified.out;
    const json out = json::parse(verified.out);
    EXPECT_EQ(out["header"], (json{{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}}));
    EXPECT_EQ(out["claims"],
              (json{{"aud", "https://127.0.0.1:9/token"},
                    {"exp", now + 3600},
                    {"iat", now},
                    {"iss", "robot@proj.iam.example"},
                    {"scope", "https://www.googleapis.com/auth/firebase.messaging"}}));
  }
}

// The key of a key file is imported once and shared: a shared signer signs as a fresh import
// does, for more keys than are kept, after its key has left the cache, and from threads at once.
TEST(Fcm, SharedSigningKeysSignAsFreshImports) {
  REQUIRE_KEYS();
  push_test::ScratchDir dir;
  std::vector<std::pair<std::string, tw::RsaKeyForm>> ders;
  ders.emplace_back(tw::pem_body(keys().pkcs8).value().second, tw::RsaKeyForm::Pkcs8);
  for (int i = 0; i < 9; ++i) {
    const std::string file = dir.file("k" + std::to_string(i) + ".pem");
    ASSERT_EQ(push_test::shell("openssl genrsa -traditional -out " + push_test::shell_quote(file) +
                               " 1024")
                  .code,
              0);
    ders.emplace_back(tw::pem_body(dir.read("k" + std::to_string(i) + ".pem")).value().second,
                      tw::RsaKeyForm::Pkcs1);
  }
  const std::string message = "header.claims";
  auto fresh = [&](std::size_t i) {
    return tw::RsaSigner::from_der(ders[i].first, ders[i].second).value().sign_sha256(message);
  };
  auto held = tw::RsaSigner::from_der_shared(ders[0].first, ders[0].second);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->sign_sha256(message), fresh(0));
  for (std::size_t i = 0; i < ders.size(); ++i) {
    const auto shared = tw::RsaSigner::from_der_shared(ders[i].first, ders[i].second);
    ASSERT_TRUE(shared) << i;
    EXPECT_EQ(shared->sign_sha256(message), fresh(i)) << i;
  }
  EXPECT_EQ(held->sign_sha256(message), fresh(0));  // its key was dropped from the cache meanwhile
  EXPECT_EQ(
      tw::RsaSigner::from_der_shared(ders[0].first, ders[0].second).value().sign_sha256(message),
      fresh(0));

  // The wrong form or other bytes give no signer, and leave the right form usable.
  EXPECT_FALSE(tw::RsaSigner::from_der_shared(ders[1].first, tw::RsaKeyForm::Pkcs8));
  EXPECT_FALSE(tw::RsaSigner::from_der_shared(ders[1].first.substr(1), tw::RsaKeyForm::Pkcs1));
  EXPECT_TRUE(tw::RsaSigner::from_der_shared(ders[1].first, tw::RsaKeyForm::Pkcs1));

  const auto expected = fresh(2);
  std::vector<std::optional<std::string>> signed_by(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : signed_by)
      threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round)
          out = tw::RsaSigner::from_der_shared(ders[2].first, ders[2].second)
                    .value()
                    .sign_sha256(message);
      });
  }
  for (const auto& out : signed_by) EXPECT_EQ(out, expected);
}

// A published RSASSA-PKCS1-v1_5 SHA-256 vector: NIST CAVP SigGen15_186-2.txt, block
// [mod = 2048], the first SHAAlg = SHA256 case. Its key, written as the PKCS#8 PEM a key file
// carries, is read as the key file's key is, and signs the case's Msg to its S byte for byte.
TEST(Fcm, SignerReproducesCavpSigGen15Sha256Vector) {
  std::ifstream in(tw::test::source_dir() + "/tests/push/fixtures/cavp_siggen15_2048.pem");
  const std::string pem{std::istreambuf_iterator<char>(in), {}};
  const auto body = tw::pem_body(pem);
  ASSERT_TRUE(body) << "fixture unreadable";
  EXPECT_EQ(body->first, "PRIVATE KEY");
  const auto message = tw::hex_decode(
      "6504921a97cd57aa8f3863dc32e1f2d0b57aff63106e59f6afc3f9726b459388bae16b3e224f6aa7f4f471f136"
      "06eda6e1f1ac2b4df9ef8de921c07c2f4c8598d7a3d6ec4b368cb85ce61a74338221118a303e821c0f277b591a"
      "f6795f50c40226127a2efacce4662fd7076c109eb59b18005e7165f6294a6976436ee397774e");
  ASSERT_TRUE(message);
  const std::string expected =
      "335ffadc0b1b8bd2b1eb670dd246e76dcccdc955a1687a15f74aa3e1596ebd43e607c640525f89dda95809cfd0"
      "65f1be4e4a249477d24f400d4d4c9438a0af95b26b28b416e42aa950e2a52851b52132048f1b1ce944322fc99c"
      "1aabb49b7fae4c2f0fef674b50adee3bbb5c6c33822b608e4b9577275ca20c710af9fc41b1c01d9c0ff6f0d832"
      "4dc08e1a76e232d8feaa06c73bbf64053bea35f1c528b2722764822ef1ff06246e75a9a22a10da4ea84fc2441b"
      "ea24b35506f8447fcf69093c5d21ab0305cce2c7ea9ffac357c664b491fc55f2919ec490c38accbab378c252ac"
      "2df3845acff575ec7524cd2f586cca1497c74f24b299d6d6254c8cdb1d227d";
  for (const bool shared : {false, true}) {
    const auto signer = shared ? tw::RsaSigner::from_der_shared(body->second, tw::RsaKeyForm::Pkcs8)
                               : tw::RsaSigner::from_der(body->second, tw::RsaKeyForm::Pkcs8);
    ASSERT_TRUE(signer) << shared;
    EXPECT_EQ(signer->modulus_bits(), 2048u);
    const auto signature = signer->sign_sha256(*message);
    ASSERT_TRUE(signature) << shared;
    EXPECT_EQ(tw::hex_lower(*signature), expected) << shared;
  }
  // The same PEM is a key a service-account file may carry.
  EXPECT_TRUE(sv::build_fcm_assertion(key_file(pem).dump(), "proj", 1700000000));
}

TEST(Fcm, TokenExchangeReleasesOneMessagePerTarget) {
  REQUIRE_KEYS();
  const auto sent = send_with_key("fcm://proj/devtok/%23news?keyfile=/keys/sa.json",
                                  key_file(keys().pkcs8).dump(), token_reply);
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto& token = sent.requests[0];
  EXPECT_EQ(token.url(), "https://127.0.0.1:9/token");
  EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token.header("User-Agent"), "Tidewing");
  const auto form = push_test::python_form(token.body());
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0].first, "assertion");
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{
                         "grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}));
  // Targets in byte order: "#news" before "devtok".
  const auto& topic = sent.requests[1];
  EXPECT_EQ(topic.url(), "https://fcm.googleapis.com/v1/projects/proj/messages:send");
  EXPECT_EQ(topic.header("Authorization"), "Bearer ya29.token");
  EXPECT_EQ(topic.json()["message"]["topic"], "news");
  EXPECT_EQ(topic.json()["message"]["notification"],
            (json{{"title", "the title"}, {"body", "the body"}}));
  EXPECT_EQ(sent.requests[2].json()["message"]["token"], "devtok");
  EXPECT_TRUE(sent.delivered());
  std::vector<std::string> labels;
  for (const auto& o : sent.results[0].last_outcomes)
    if (o.label) labels.push_back(*o.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"#news", "devtok", "token"}));
}

TEST(Fcm, TwoDeliveriesMakeTwoTokenRequests) {
  REQUIRE_KEYS();
  tw::test::NotifyHarness h;
  h.platform->put_file(kKeyPath, key_file(keys().pkcs1).dump());
  token_reply(*h.platform);
  h.platform->respond(200);
  token_reply(*h.platform);
  h.add("fcm://proj/devtok?keyfile=/keys/sa.json");
  h.run_text("one");
  h.run_text("two");
  ASSERT_EQ(h.platform->requests.size(), 4u);
  EXPECT_EQ(h.platform->requests[0].url(), "https://127.0.0.1:9/token");
  EXPECT_EQ(h.platform->requests[2].url(), "https://127.0.0.1:9/token");
}

TEST(Fcm, KeyFileAndTokenFailures) {
  REQUIRE_KEYS();
  const json good = key_file(keys().pkcs8);
  const auto with = [&](const char* member, json value) {
    json k = good;
    k[member] = std::move(value);
    return k.dump();
  };
  json missing = good;
  missing.erase("client_email");
  json no_uri = good;
  no_uri.erase("token_uri");
  const std::pair<std::string, std::string> cases[] = {
      {std::string(5001, ' '), "FCM keyfile could not be accessed"},
      {"{nope", "FCM keyfile is not valid JSON"},
      {"[1]", "FCM keyfile is incorrectly structured"},
      {missing.dump(), "FCM keyfile is missing required information"},
      {with("type", "user"), "FCM keyfile is not of type service_account"},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "FCM provided private key is invalid"},
      {with("private_key", keys().pkcs8.substr(0, 200)), "FCM provided private key is invalid"},
      {with("client_email", 7), "FCM keyfile client_email is not a string"},
      {with("token_uri", 5), "FCM keyfile token_uri is not a string"},
      {with("project_id", "other"), "FCM keyfile identifies itself for a different project"},
  };
  for (const auto& [text, error] : cases) {
    const auto sent = send_with_key("fcm://proj/devtok?keyfile=/keys/sa.json", text);
    EXPECT_TRUE(sent.requests.empty()) << error;
    EXPECT_EQ(sent.errors(), std::vector<std::string>{"service error: " + error}) << error;
  }
  // Without token_uri the default endpoint is used.
  const auto def = send_with_key("fcm://proj/devtok?keyfile=/keys/sa.json", no_uri.dump());
  ASSERT_FALSE(def.requests.empty());
  EXPECT_EQ(def.requests[0].url(), "https://oauth2.googleapis.com/token");

  const std::vector<json> bad_replies = {
      {{"access_token", ""}},
      {{"access_token", "x"}, {"expires_in", "soon"}},
      {{"expires_in", 5}},
  };
  for (const auto& reply : bad_replies) {
    const auto sent =
        send_with_key("fcm://proj/devtok?keyfile=/keys/sa.json", good.dump(),
                      [&](tw::test::RecordingPlatform& p) { p.respond_json(200, reply); });
    EXPECT_EQ(sent.requests.size(), 1u) << reply;
    EXPECT_EQ(sent.errors(),
              std::vector<std::string>{"service error: FCM access token could not be acquired"})
        << reply;
  }
  const auto numeric = send_with_key(
      "fcm://proj/devtok?keyfile=/keys/sa.json", good.dump(), [](tw::test::RecordingPlatform& p) {
        p.respond_json(200, {{"access_token", 12345}, {"expires_in", "60"}});
      });
  ASSERT_EQ(numeric.requests.size(), 2u);
  EXPECT_EQ(numeric.requests[1].header("Authorization"), "Bearer 12345");
}

TEST(Fcm, MessageTable) {
  REQUIRE_KEYS();
  struct Case {
    std::string query;
    json expected;  // the "message" object besides "token" and "notification"
    json notification_extra = json::object();
  } cases[] = {
      {"priority=max&color=%23FF8800",
       {{"android", {{"notification", {{"color", "#ff8800"}}}, {"priority", "HIGH"}}},
        {"apns", {{"headers", {{"apns-priority", "10"}, {"apns-push-type", "alert"}}}}},
        {"webpush", {{"headers", {{"Urgency", "high"}}}}}}},
      {"priority=low",
       {{"android", {{"priority", "NORMAL"}}},
        {"apns", {{"headers", {{"apns-priority", "5"}}}}},
        {"webpush", {{"headers", {{"Urgency", "low"}}}}}}},
      {"color=yes", {{"android", {{"notification", {{"color", "#3AA3E3"}}}}}}},
      {"+k1=v1&+k2=2", {{"data", {{"k1", "v1"}, {"k2", "2"}}}}},
      {"image_url=https%3A%2F%2Fi.example%2Fa.png",
       json::object(),
       {{"image", "https://i.example/a.png"}}},
  };
  for (const auto& c : cases) {
    const auto sent = send_with_key("fcm://proj/devtok?keyfile=/keys/sa.json&" + c.query,
                                    key_file(keys().pkcs8).dump(), token_reply);
    ASSERT_EQ(sent.requests.size(), 2u) << c.query;
    json expected = c.expected;
    expected["token"] = "devtok";
    expected["notification"] = {{"title", "the title"}, {"body", "the body"}};
    expected["notification"].update(c.notification_extra);
    EXPECT_EQ(sent.requests[1].json(), (json{{"message", expected}})) << c.query;
  }
}

TEST(Fcm, NoSecretsInLogs) {
  REQUIRE_KEYS();
  const auto sent =
      send_with_key("fcm://proj/devtok?keyfile=/keys/sa.json", key_file(keys().pkcs8).dump(),
                    [](tw::test::RecordingPlatform& p) {
                      p.respond_json(200, {{"access_token", "ya29.secret-token"}});
                      p.respond(500, "boom");
                    });
  EXPECT_FALSE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 2u);
  const std::string assertion = push_test::python_form(sent.requests[0].body()).at(0).second;
  // A line of the PEM body, the assertion's signature and the access token.
  const std::string pem_line = keys().pkcs8.substr(keys().pkcs8.find('\n') + 1, 64);
  EXPECT_EQ(push_test::leaked_secret(
                push_test::visible_texts(sent),
                {pem_line, assertion.substr(assertion.rfind('.') + 1), "ya29.secret-token"}),
            std::nullopt);
}

}  // namespace

}  // namespace fcm_test
