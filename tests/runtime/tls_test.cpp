// TLS streams against openssl s_server with a CA made for the test and trusted through
// SSL_CERT_FILE (set before the first verifying connection, as the anchors load once).
#include <cstdlib>
#include <regex>

#include "base/digest.hpp"
#include "http/net.hpp"
#include "http/runtime/conn/stream.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "http/runtime/tls.hpp"
#include "support/peers.hpp"

namespace tls_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

// The program's CA is made before any test runs: the trust anchors are read once per process.
class TlsEnv : public ::testing::Environment {
 public:
  void SetUp() override { tidewing::test::test_ca(); }
};
[[maybe_unused]] static auto* g_env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

namespace {

struct Server {
  // Starts s_server with `stem`.crt/.key on a free port; `extra` are more options.
  Server(const std::string& stem, std::vector<std::string> extra = {})
      : port(tidewing::test::free_port()) {
    log = stem + "." + std::to_string(port) + ".log";
    std::vector<std::string> argv = {
        "openssl", "s_server",    "-accept", "127.0.0.1:" + std::to_string(port),
        "-cert",   stem + ".crt", "-key",    stem + ".key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "-www") == extra.end()) {
      // Without -www the server ends when its standard input does: keep one open.
      argv.insert(argv.begin(), {"/bin/sh", "-c", "sleep 60 | \"$@\"", "sh"});
    }
    proc = std::make_unique<tidewing::test::Process>(argv, log);
    ready = proc->wait_port(port);
  }
  std::uint16_t port;
  std::string log;
  std::unique_ptr<tidewing::test::Process> proc;
  bool ready = false;
};

tw::ConnectRequest tls_request(const std::string& host, std::uint16_t port, bool verify = true) {
  tw::ConnectRequest req;
  req.host = host;
  req.port = port;
  req.tls = true;
  req.verify_tls = verify;
  req.connect_timeout = 5s;
  req.io_timeout = 5s;
  return req;
}

}  // namespace

namespace {

#define NEED_TLS()      \
  NEED_PEER("openssl"); \
  ASSERT_TRUE(tidewing::test::test_ca()) << "test CA missing"

std::string cb_hex(const std::optional<std::string>& v) {
  return v ? tw::hex_lower(*v) : std::string("none");
}

struct Connected {
  rt::Runtime runtime;
  rt::AsyncPlatform platform{runtime};
  tw::Result<tw::TransportBox> stream = std::unexpected(tw::NotifyError::transient("unset"));
  rt::NetStream& net() { return static_cast<rt::NetStream&>(**stream); }
  void connect(const tw::ConnectRequest& req) {
    stream = runtime.run_blocking(platform.connect_transport(req));
  }
};

TEST(Tls, ExporterUnderTls13MatchesTheServerAndIsAbsentUnderTls12) {
  NEED_TLS();
  const auto stem = tidewing::test::test_ca()->issue("both", {"localhost", "IP:127.0.0.1"});
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    Server server(stem,
                  {version, "-keymatexport", "EXPORTER-Channel-Binding", "-keymatexportlen", "32"});
    ASSERT_TRUE(server.ready);
    Connected c;
    c.connect(tls_request("localhost", server.port));
    ASSERT_TRUE(c.stream) << c.stream.error().display() << tidewing::test::read_file(server.log);
    EXPECT_TRUE(c.net().is_tls());
    EXPECT_EQ(c.net().tls_version(), version == "-tls1_3" ? "TLSv1.3" : "TLSv1.2");
    const auto chain = c.net().peer_chain();
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(),
              tidewing::test::run({"openssl", "x509", "-in", stem + ".crt", "-outform", "DER"}));
    auto exported = c.net().channel_binding(tw::ChannelBindingKind::TlsExporter);
    if (version == "-tls1_2") {
      EXPECT_FALSE(exported);
      continue;
    }
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->size(), 32u);
    // s_server prints the same keying material once the handshake is done.
    std::string printed;
    for (int i = 0; i < 100 && printed.empty(); ++i) {
      std::smatch m;
      const auto log = tidewing::test::read_file(server.log);
      if (std::regex_search(log, m, std::regex("Keying material: ([0-9A-Fa-f]{64})"))) {
        printed = m[1];
      }
      std::this_thread::sleep_for(20ms);
    }
    std::transform(printed.begin(), printed.end(), printed.begin(), ::tolower);
    EXPECT_EQ(tw::hex_lower(*exported), printed);
  }
}

TEST(Tls, VerificationRefusesBadCertificatesUnlessItIsOff) {
  NEED_TLS();
  struct Case {
    std::string name;
    std::string stem;
    std::string host;
    bool verified_ok;
  };
  auto& ca = *tidewing::test::test_ca();
  const std::vector<Case> cases = {
      {"good name", ca.issue("good", {"localhost"}), "localhost", true},
      {"ip literal in the certificate", ca.issue("ip", {"IP:127.0.0.1"}), "127.0.0.1", true},
      {"ip literal not in the certificate", ca.issue("noip", {"localhost"}), "127.0.0.1", false},
      {"wrong host", ca.issue("other", {"other.test"}), "localhost", false},
      {"expired", ca.issue("old", {"localhost"}, "rsa", "sha256", true), "localhost", false},
      {"self-signed", ca.self_signed("self", "localhost"), "localhost", false},
  };
  for (const auto& c : cases) {
    for (bool verify : {true, false}) {
      SCOPED_TRACE(c.name + (verify ? " verified" : " unverified"));
      Server server(c.stem, {"-www"});
      ASSERT_TRUE(server.ready);
      Connected conn;
      conn.connect(tls_request(c.host, server.port, verify));
      if (verify && !c.verified_ok) {
        ASSERT_FALSE(conn.stream);
        EXPECT_TRUE(conn.stream.error().display().starts_with("transport error: TLS handshake: "))
            << conn.stream.error().display();
        continue;
      }
      ASSERT_TRUE(conn.stream) << conn.stream.error().display();
      auto& t = **conn.stream;
      ASSERT_TRUE(conn.runtime.run_blocking(t.write("GET / HTTP/1.0\r\n\r\n")));
      std::string buf(64, '\0');
      ASSERT_TRUE(conn.runtime.run_blocking(t.read_exact(std::span<char>(buf.data(), 15))));
      EXPECT_EQ(buf.substr(0, 15), "HTTP/1.0 200 ok");
    }
  }
}

std::string openssl_digest(const std::string& cert, const std::string& algo) {
  const auto out = tidewing::test::run(
      {"/bin/sh", "-c", "openssl x509 -in '" + cert + "' -outform DER | openssl dgst -" + algo});
  const auto eq = out.find("= ");
  return eq == std::string::npos ? "" : out.substr(eq + 2, out.find('\n') - eq - 2);
}

TEST(Tls, ServerEndPointFollowsTheSignatureAlgorithm) {
  NEED_TLS();
  struct Case {
    std::string key, digest, expect;  // expect: the dgst algorithm, or "none"
  };
  const std::vector<Case> cases = {{"rsa", "sha256", "sha256"},
                                   {"rsa", "sha512", "sha512"},
                                   {"ec384", "sha384", "sha384"},
                                   {"ed25519", "", "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "/" + c.digest);
    // An Ed25519-signed certificate needs an Ed25519 signer: a self-signed one, unverified.
    const bool ed = c.key == "ed25519";
    const auto stem = ed ? tidewing::test::test_ca()->self_signed("sig-ed", "localhost", "ed25519")
                         : tidewing::test::test_ca()->issue("sig-" + c.key + c.digest,
                                                            {"localhost"}, c.key, c.digest);
    Server server(stem, {"-www"});
    ASSERT_TRUE(server.ready);
    Connected conn;
    conn.connect(tls_request("localhost", server.port, !ed));
    ASSERT_TRUE(conn.stream) << conn.stream.error().display();
    auto cb = conn.net().channel_binding(tw::ChannelBindingKind::TlsServerEndPoint);
    if (c.expect == "none") {
      EXPECT_FALSE(cb);
    } else {
      EXPECT_EQ(cb_hex(cb), openssl_digest(stem + ".crt", c.expect));
    }
  }
}

TEST(Tls, StartTlsUpgradesOnceAndAFailedUpgradeLeavesNothing) {
  NEED_TLS();
  const auto stem = tidewing::test::test_ca()->issue("upgrade", {"localhost"});
  {
    Server server(stem, {"-www"});
    ASSERT_TRUE(server.ready);
    Connected conn;
    auto req = tls_request("localhost", server.port);
    req.tls = false;
    conn.connect(req);
    ASSERT_TRUE(conn.stream) << conn.stream.error().display();
    auto& t = **conn.stream;
    EXPECT_FALSE(t.is_tls());
    EXPECT_FALSE(t.channel_binding(tw::ChannelBindingKind::TlsServerEndPoint));
    auto up = conn.runtime.run_blocking(t.start_tls());
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_TRUE(t.is_tls());
    auto again = conn.runtime.run_blocking(t.start_tls());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "transport error: connection already uses TLS");
    EXPECT_TRUE(t.is_tls());
  }
  {
    Server server(tidewing::test::test_ca()->issue("wrong", {"other.test"}), {"-www"});
    ASSERT_TRUE(server.ready);
    Connected conn;
    auto req = tls_request("localhost", server.port);
    req.tls = false;
    conn.connect(req);
    ASSERT_TRUE(conn.stream);
    auto& t = **conn.stream;
    auto up = conn.runtime.run_blocking(t.start_tls());
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().display().starts_with("transport error: TLS handshake: "));
    EXPECT_FALSE(t.is_tls());
    EXPECT_TRUE(conn.runtime.run_blocking(t.flush()));
    auto w = conn.runtime.run_blocking(t.write("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "connection unavailable");
    char b[4];
    auto r = conn.runtime.run_blocking(t.read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connection unavailable");
  }
}

TEST(Tls, HandshakeTimesOutAgainstASilentPeer) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process silent(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "EXEC:sleep 30"});
  ASSERT_TRUE(silent.wait_port(port));
  Connected conn;
  auto req = tls_request("127.0.0.1", port);
  req.io_timeout = 300ms;
  conn.connect(req);
  ASSERT_FALSE(conn.stream);
  EXPECT_EQ(conn.stream.error().display(),
            "transport error: TLS handshake: timed out (TLS handshake)");
}

TEST(Tls, ServerNames) {
  struct Case {
    std::string host;
    bool ok;
    bool ip;
  };
  for (const auto& c : std::vector<Case>{{"example.com", true, false},
                                         {"127.0.0.1", true, true},
                                         {"::1", true, true},
                                         {"a_b.example", true, false},
                                         {"a b", false, false},
                                         {"-a.example", false, false},
                                         {"", false, false},
                                         {"1.2.3", false, false}}) {
    SCOPED_TRACE(c.host);
    auto n = rt::tls_server_name(c.host);
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n->ip, c.ip);
    } else {
      EXPECT_EQ(n.error().display(),
                "transport error: invalid TLS server name " + c.host + ": invalid dns name");
    }
  }
}

TEST(Tls, ConfigCacheFillsEachSlotOnce) {
  rt::TlsConfigCache cache;
  EXPECT_FALSE(cache.filled(false));
  auto a = cache.get(false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(cache.filled(false));
  EXPECT_FALSE(cache.filled(true));
  auto b = cache.get(true);
  ASSERT_TRUE(b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(cache.get(false)->get(), a->get());
  EXPECT_TRUE(rt::no_verify_debug().starts_with("NoVerify(OpenSSL"));
}

}  // namespace

}  // namespace tls_test
