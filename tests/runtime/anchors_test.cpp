// Which trust anchors are chosen: SSL_CERT_FILE, then REQUESTS_CA_BUNDLE, else the built-in
// bundle, with the warnings for unreadable and certificate-free files.
#include <map>

#include "base/log.hpp"
#include "http/net.hpp"
#include "support/peers.hpp"

namespace anchors_test {

namespace tw = tidewing;

namespace {

class MapEnv : public tw::SystemEnv {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> env_var(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

constexpr const char* kKey =
    "-----BEGIN PRIVATE "
    "KEY-----\nMC4CAQAwBQYDK2VwBCIEIGq0kWcHlNwX2x4zJ1m3bVqvBGfz0o5Oe9x0m0dI1tB2\n"
    "-----END PRIVATE KEY-----\n";

TEST(Anchors, BuiltInBundleIsEmbedded) {
  const auto& roots = tw::net::builtin_roots();
  // Debian's bundle holds well over a hundred web roots; each decodes as DER (a SEQUENCE).
  EXPECT_GT(roots.size(), 100u);
  for (const auto& der : roots) ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
}

TEST(Anchors, EnvironmentRules) {
  tidewing::test::TempDir dir;
  NEED_PEER("openssl");
  tidewing::test::TestCa ca(dir.path);
  const auto a = ca.issue("a", {"a.test"});
  const auto b = ca.issue("b", {"b.test"});
  const auto bundle = dir.file("bundle.pem");
  tidewing::test::write_file(bundle, tidewing::test::read_file(ca.ca_cert));
  const auto key_then_two = dir.file("key2.pem");
  tidewing::test::write_file(key_then_two, std::string(kKey) +
                                               tidewing::test::read_file(a + ".crt") + "junk\n" +
                                               tidewing::test::read_file(b + ".crt"));
  const auto key_only = dir.file("key.pem");
  tidewing::test::write_file(key_only, kKey);
  const auto missing = dir.file("missing.pem");

  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool builtin;
    std::vector<std::string> certs;  // files whose certificates are expected, in order
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, true, {}, ""},
      {"both empty", {{"SSL_CERT_FILE", ""}, {"REQUESTS_CA_BUNDLE", ""}}, true, {}, ""},
      {"missing first file wins over a good second",
       {{"SSL_CERT_FILE", missing}, {"REQUESTS_CA_BUNDLE", bundle}},
       true,
       {},
       "SSL_CERT_FILE: cannot read " + missing +
           ": No such file or directory; using the bundled roots"},
      {"empty first is skipped",
       {{"SSL_CERT_FILE", ""}, {"REQUESTS_CA_BUNDLE", bundle}},
       false,
       {ca.ca_cert},
       ""},
      {"key only",
       {{"REQUESTS_CA_BUNDLE", key_only}},
       true,
       {},
       "REQUESTS_CA_BUNDLE: no certificate in " + key_only + "; using the bundled roots"},
      {"key then two certificates",
       {{"SSL_CERT_FILE", key_then_two}},
       false,
       {a + ".crt", b + ".crt"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<tw::log::CapturingSink>();
    tw::log::ScopedSink scoped(sink, tw::log::Level::Warn);
    const auto anchors = tw::net::load_trust_anchors(MapEnv(c.vars));
    EXPECT_EQ(anchors.builtin, c.builtin);
    std::vector<std::string> expected;
    for (const auto& f : c.certs) {
      auto one = tw::net::pem_certificates(tidewing::test::read_file(f));
      expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(anchors.der, expected);
    const auto messages = sink->messages(tw::log::Level::Warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.warning});
      EXPECT_EQ(sink->events().at(0).target, "tidewing::net");
    }
  }
}

}  // namespace

}  // namespace anchors_test
