// Vapid Web Push: the constructor, the subscription file, the plan on the recording platform,
// and a real HTTPS push endpoint (Node) that decrypts each body with npm http_ece and verifies
// the VAPID token with npm jose.
#include "services/push/vapid.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/p256.hpp"
#include "config/loader.hpp"
#include "core/notifier.hpp"
#include "services/push/webpush.hpp"
#include "support/paths.hpp"
#include "support/recording_platform.hpp"
#include "tools.hpp"

namespace vapid_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace cfg = tidewing::config;
using nlohmann::json;

namespace {

// A browser subscription made here: its endpoint, keys in base64url and the receiver key.
struct Browser {
  tw::P256KeyPair key = *tw::P256KeyPair::generate();
  std::string auth = "auth-secret-0001";
  json subscription(const std::string& endpoint, bool compressed = false) const {
    std::string point = key.public_key();
    if (compressed)
      point = std::string(1, static_cast<char>(2 + (point[64] & 1))) + point.substr(1, 32);
    return {
        {"endpoint", endpoint},
        {"keys", {{"p256dh", tw::base64url_encode(point)}, {"auth", tw::base64url_encode(auth)}}}};
  }
};

std::string signing_pem() {
  static const std::string pem = [] {
    auto key = sv::generate_vapid_keypair();
    return sv::pem_text(sv::kPemPkcs8Label, key->pkcs8);
  }();
  return pem;
}

TEST(Vapid, ConstructorTable) {
  struct Case {
    std::string url;
    std::string subscriber;
    std::string targets;  // the debug list
  } cases[] = {
      {"vapid://me@example.org", "me@example.org", R"(["me@example.org"])"},
      {"vapid://bob?from=me%40example.org", "me@example.org", R"(["bob"])"},
      {"vapid://me@example.org/B/a/a", "me@example.org", R"(["B", "a"])"},
      {"vapid://me@example.org?to=c,b", "me@example.org", R"(["b", "c"])"},
  };
  for (const auto& c : cases) {
    const auto service = push_test::service_of(c.url);
    ASSERT_TRUE(service) << c.url;
    const auto* vapid = dynamic_cast<const sv::Vapid*>(service.get());
    ASSERT_TRUE(vapid);
    EXPECT_EQ(vapid->subscriber, c.subscriber) << c.url;
    EXPECT_NE(service->debug().find("targets: " + c.targets), std::string::npos)
        << service->debug();
  }
  const auto modes = push_test::service_of("vapid://me@example.org?mode=FIREFOX&ttl=abc");
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->debug(),
            "Vapid { subscriber: \"***\", ttl: 0, keyfile: None, subfile: None, targets: "
            "[\"me@example.org\"], mode: \"firefox\" }");
  EXPECT_EQ(modes->identity_parts().parts,
            (std::vector<std::string>{"vapid", "firefox", "me@example.org"}));
  const std::pair<std::string, std::string> refused[] = {
      {"vapid://me@example.org?ttl=61", "the Vapid TTL specified is out of range"},
      {"vapid://me@example.org?mode=safari", "the Vapid mode specified is invalid"},
      {"vapid://nobody", "an invalid Vapid Subscriber was specified"},
  };
  for (const auto& [url, error] : refused)
    EXPECT_EQ(push_test::url_error(url), "Vapid Web Push Notifications: " + error) << url;
}

TEST(Vapid, SubscriptionTable) {
  const Browser b;
  struct Case {
    std::string endpoint;
    std::optional<std::string> audience;  // none: invalid
  } cases[] = {
      {"https://push.example:443/x", "https://push.example"},
      {"https://push.example:8443/x", "https://push.example:8443"},
      {"HTTPS://push.example/x", "https://push.example"},
      {"https://[::1]:9000/x", "https://[::1]:9000"},
      {"http://push.example/x", std::nullopt},
      {"https://push.example/x#frag", std::nullopt},
      {"https://user@push.example/x", std::nullopt},
      {"https://push.example:0/x", std::nullopt},
      {"https://push.example:99999/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto sub = sv::parse_vapid_subscriptions(b.subscription(c.endpoint));
    EXPECT_EQ(sub ? std::optional<std::string>(sub->audience) : std::nullopt, c.audience)
        << c.endpoint;
  }
  const auto compressed =
      sv::parse_vapid_subscriptions(b.subscription("https://p.example/x", true));
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->p256dh, b.key.public_key());

  // Single form: the endpoint's last segment, cut to 16 characters and lower-cased.
  const auto single = sv::read_vapid_subscription_file(
      b.subscription("https://p.example/wpush/ABCDEFGHIJKLMNOPQRST"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->at(0).first, "abcdefghijklmnop");

  // Map form: three invalid members are skipped, a fourth fails the file; "Bob" and "bob"
  // share a key and the one sorting last in byte order ("bob") wins.
  json map = {{"Bob", b.subscription("https://first.example/x")},
              {"bob", b.subscription("https://second.example/x")},
              {"bad1", 1},
              {"bad2", b.subscription("http://x.example/")},
              {"bad3", json::object()}};
  const auto loaded = sv::read_vapid_subscription_file(map);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).first, "bob");
  EXPECT_EQ(loaded->at(0).second.endpoint, "https://second.example/x");
  map["bad4"] = "x";
  EXPECT_FALSE(sv::read_vapid_subscription_file(map));
}

push_test::Sent send_vapid(const std::string& query, const json& subscriptions,
                           const std::function<void(tw::test::RecordingPlatform&)>& script = {},
                           std::string body = "hello") {
  return push_test::send("vapid://me@example.org/" + query,
                         tw::test::text_notification(std::move(body)),
                         [&](tw::test::RecordingPlatform& p) {
                           p.put_file("/k/key.pem", signing_pem());
                           p.put_file("/k/subs.json", subscriptions.dump());
                           if (script) script(p);
                         });
}

TEST(Vapid, PlanOnTheRecordingPlatform) {
  const Browser alice, bob;
  const json subs = {{"alice", alice.subscription("https://127.0.0.1:9/a")},
                     {"Bob", bob.subscription("https://127.0.0.1:9/b", true)}};
  const auto sent =
      send_vapid("alice/bob/carol?keyfile=/k/key.pem&subfile=/k/subs.json&ttl=30", subs,
                 [](tw::test::RecordingPlatform& p) { p.respond(201).respond(201); });
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url(), "https://127.0.0.1:9/a");
  const std::vector<std::pair<std::string, std::string>> head(r.request.headers.begin(),
                                                              r.request.headers.end());
  ASSERT_GE(head.size(), 5u);
  EXPECT_EQ(head[1], (std::pair<std::string, std::string>{"TTL", "30"}));
  EXPECT_EQ(head[2], (std::pair<std::string, std::string>{"Content-Encoding", "aes128gcm"}));
  EXPECT_EQ(head[3],
            (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
  EXPECT_TRUE(head[4].second.starts_with("vapid t=")) << head[4].second;
  EXPECT_NE(
      head[4].second.find(", k=" + tw::base64url_encode(
                                       sv::vapid_key_from_pem(signing_pem()).value().public_key())),
      std::string::npos);
  // carol is not in the file: her step fails, the others are delivered.
  EXPECT_EQ(sent.errors(),
            std::vector<std::string>{"service error: Vapid user not found in the subscriptions"});

  const std::pair<std::string, std::string> plan_errors[] = {
      {"?subfile=/k/subs.json", "no Vapid/WebPush (PEM) private key could be loaded"},
      {"?keyfile=/k/missing.pem&subfile=/k/subs.json",
       "no Vapid/WebPush (PEM) private key could be loaded"},
      {"?keyfile=/k/key.pem", "Vapid/WebPush subscriptions could not be loaded"},
      {"?keyfile=/k/key.pem&subfile=/k/key.pem", "Vapid/WebPush subscriptions could not be loaded"},
  };
  for (const auto& [query, error] : plan_errors) {
    const auto failed = send_vapid(query, subs);
    EXPECT_TRUE(failed.requests.empty()) << query;
    EXPECT_EQ(failed.errors(), std::vector<std::string>{"service error: " + error}) << query;
  }
  const auto empty = send_vapid("?keyfile=/k/key.pem&subfile=/k/subs.json", json::object());
  EXPECT_EQ(empty.errors(),
            std::vector<std::string>{"service error: Vapid could not load subscriptions"});
}

// A target from an in-memory (remote) configuration may not make the process read the key or
// subscription file its URL names.
TEST(Vapid, RemoteTargetReadsNoFileItsUrlNames) {
  const Browser alice;
  tw::test::NotifyHarness h;
  h.platform->put_file("/k/key.pem", signing_pem());
  h.platform->put_file("/k/subs.json",
                       json{{"alice", alice.subscription("https://127.0.0.1:9/a")}}.dump());
  const std::string url = "vapid://me@example.org/alice?keyfile=/k/key.pem&subfile=/k/subs.json";
  cfg::LoaderSettings settings;
  auto loaded = tw::run_sync(cfg::load_config_source(
      cfg::ConfigSource{cfg::MemorySource{url}, cfg::ConfigFormat::Text}, h.platform, settings));
  ASSERT_EQ(loaded.targets.size(), 1u);
  tw::add_config_targets(h.notifier, {std::move(loaded.messages), std::move(loaded.targets)});
  const auto results = h.run_text("hello");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(h.platform->requests.empty());
  ASSERT_FALSE(results[0].last_outcomes.empty());
  ASSERT_TRUE(results[0].last_outcomes[0].error);
  EXPECT_EQ(results[0].last_outcomes[0].error->display(),
            "service error: no Vapid/WebPush (PEM) private key could be loaded");
}

TEST(Vapid, SecretsStayOutOfLogs) {
  const Browser alice;
  const json subs = {{"alice", alice.subscription("https://127.0.0.1:9/a")}};
  const auto sent = send_vapid("alice?keyfile=/k/key.pem&subfile=/k/subs.json", subs,
                               [](tw::test::RecordingPlatform& p) { p.respond(500, "no"); });
  EXPECT_FALSE(sent.delivered());
  const auto pem = tw::pem_body(signing_pem());
  const std::string pem_line = signing_pem().substr(signing_pem().find('\n') + 1, 64);
  EXPECT_EQ(push_test::leaked_secret(
                push_test::visible_texts(sent),
                {pem_line, tw::base64url_encode(alice.auth), alice.auth, "me@example.org"}),
            std::nullopt);
}

// ---- The real wire ----

const char* kPushServer = R"JS(
const https = require('https'), fs = require('fs'), crypto = require('crypto');
const ece = require('http_ece'), jose = require('jose');
const [dir, cert, key] = process.argv.slice(2);
const users = {};
for (const name of ['alice', 'bob', 'carol']) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  users[name] = { ecdh, auth: crypto.randomBytes(16) };
}
const statuses = { alice: 201, bob: 201, carol: 410 };
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    const name = req.url.split('/').pop();
    const user = users[name];
    const entry = { user: name, headers: req.headers };
    try {
      entry.rs = body.readUInt32BE(16);
      entry.record = body.length - 86;
      entry.plain = ece.decrypt(body, { version: 'aes128gcm', privateKey: user.ecdh,
                                       authSecret: user.auth }).toString('utf8');
      const m = /^vapid t=([^,]+), k=(.+)$/.exec(req.headers['authorization']);
      const point = Buffer.from(m[2], 'base64url');
      const jwk = { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'),
                    y: point.subarray(33).toString('base64url') };
      const { payload } = await jose.jwtVerify(m[1], await jose.importJWK(jwk, 'ES256'));
      entry.claims = payload;
      entry.k = m[2];
    } catch (e) { entry.error = String(e); }
    fs.appendFileSync(dir + '/received.jsonl', JSON.stringify(entry) + '\n');
    res.writeHead(statuses[name] || 500);
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const subs = {};
  for (const [name, u] of Object.entries(users)) {
    const compressed = name === 'bob';
    subs[name] = { endpoint: `https://127.0.0.1:${port}/push/${name}`,
                   keys: { p256dh: u.ecdh.getPublicKey(null, compressed ? 'compressed' : 'uncompressed').toString('base64url'),
                           auth: u.auth.toString('base64url') } };
  }
  fs.writeFileSync(dir + '/subscriptions.json', JSON.stringify(subs));
  fs.writeFileSync(dir + '/port.tmp', String(port));
  fs.renameSync(dir + '/port.tmp', dir + '/port');
});
)JS";

class VapidWire : public testing::Test {
 protected:
  void SetUp() override {
    const auto modules = push_test::node_modules();
    const auto tls = push_test::test_tls_files();
    if (!modules || !tls) {
      if (tw::test::under_ci()) FAIL() << "node test tools or openssl missing";
      GTEST_SKIP() << "node test tools or openssl missing";
    }
    dir_.write("server.js", kPushServer);
    pid_ = fork();
    if (pid_ == 0) {
      ::setenv("NODE_PATH", modules->c_str(), 1);
      execlp("node", "node", dir_.file("server.js").c_str(), dir_.path.c_str(), tls->cert.c_str(),
             tls->key.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.file("port")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_ = std::atoi(dir_.read("port").c_str());
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  push_test::Shell notify(const std::string& targets, const std::string& body) {
    return push_test::shell(
        "SSL_CERT_FILE=" + push_test::shell_quote(push_test::test_tls_files().value().ca_cert) +
        " " + push_test::shell_quote(tw::test::tidewing_bin()) + " -S " +
        push_test::shell_quote(dir_.file("storage")) + " -b " + push_test::shell_quote(body) + " " +
        push_test::shell_quote("vapid://me@example.org/" + targets +
                               "?subfile=" + dir_.file("subscriptions.json")) +
        " 2>&1");
  }
  json received() {
    json out = json::array();
    std::istringstream lines(dir_.read("received.jsonl"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(json::parse(line));
    std::filesystem::remove(dir_.file("received.jsonl"));
    return out;
  }
  std::optional<std::string> storage_file(const std::string& name) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("storage")))
      if (e.path().filename() == name) return e.path().string();
    return std::nullopt;
  }

  push_test::ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(VapidWire, EncryptsSignsRetiresAndKeepsItsKey) {
  const auto first = notify("alice/bob/carol", "hello wire");
  auto got = received();
  ASSERT_EQ(got.size(), 3u) << first.out;
  const auto now = std::time(nullptr);
  std::string k;
  for (const auto& entry : got) {
    ASSERT_FALSE(entry.contains("error")) << entry.dump();
    EXPECT_EQ(entry["plain"], "hello wire");
    EXPECT_EQ(entry["claims"]["aud"], "https://127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(entry["claims"]["sub"], "mailto:me@example.org");
    EXPECT_NEAR(entry["claims"]["exp"].get<double>(), now + 43200, 10);
    EXPECT_EQ(entry["headers"]["content-encoding"], "aes128gcm");
    k = entry["k"];
  }
  // The key pair was generated into the storage directory, owner-only.
  const auto priv = storage_file("private_key.pem"), pub = storage_file("public_key.pem");
  ASSERT_TRUE(priv && pub);
  struct stat st {};
  ASSERT_EQ(::stat(priv->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pub->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      push_test::shell("openssl pkey -check -noout -in " + push_test::shell_quote(*priv)).code, 0);
  EXPECT_EQ(push_test::shell("openssl pkey -pubin -noout -in " + push_test::shell_quote(*pub)).code,
            0);

  // carol's 410 retired her endpoint for 30 days (read with Python).
  const auto cache = storage_file("cache.json");
  ASSERT_TRUE(cache);
  const auto retired =
      push_test::shell(std::string(tw::test::kPython) +
                       " -c 'import json,sys,time; e=json.load(open(sys.argv[1]))[\"retired\"];"
                       "print(json.dumps([e[\"v\"], round((e[\"x\"]-time.time())/86400)]))' " +
                       push_test::shell_quote(*cache));
  ASSERT_EQ(retired.code, 0);
  EXPECT_EQ(json::parse(retired.out),
            (json{{"https://127.0.0.1:" + std::to_string(port_) + "/push/carol"}, 30}));

  // The next run skips carol and signs with the same key.
  notify("alice/bob/carol", "second");
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["user"], "alice");
  EXPECT_EQ(got[1]["user"], "bob");
  EXPECT_EQ(got[0]["k"], k);
  const auto only_carol = notify("carol", "third");
  EXPECT_NE(only_carol.code, 0);
  EXPECT_NE(only_carol.out.find("no Vapid subscriptions could be notified"), std::string::npos)
      << only_carol.out;
  EXPECT_TRUE(received().empty());

  // 4,000 non-ASCII characters: up to 16,000 bytes in one record, whose size field exceeds it.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\xf0\x9f\x90\xb3";  // U+1F433
  notify("alice", wide);
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["plain"], wide);
  EXPECT_GT(got[0]["rs"].get<std::int64_t>(), got[0]["record"].get<std::int64_t>());
}

}  // namespace

}  // namespace vapid_test
