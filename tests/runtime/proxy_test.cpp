// Proxies: tinyproxy with Basic authentication (absolute-form requests for http, CONNECT
// tunnels for https, the 407 refusal), and stunnel in front of it as an https proxy.
#include <sstream>
#include <thread>

#include "http/proxy.hpp"
#include "http/runtime/client/client.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "support/nginx.hpp"

namespace proxy_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

namespace {

const std::string kEcho =
    "    location = /echo { return 200 \"$request_method|$http_proxy_authorization|$host\"; }\n";

struct Tinyproxy {
  Tinyproxy(const tidewing::test::TempDir& dir) : port(tidewing::test::free_port()) {
    conf = dir.file("tinyproxy.conf");
    log = dir.file("tinyproxy.log");
    tidewing::test::write_file(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                         "BasicAuth alice s3cret\nLogLevel Info\n");
    proc = std::make_unique<tidewing::test::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, log);
    ready = proc->wait_port(port);
  }
  std::uint16_t port;
  std::string conf, log;
  std::unique_ptr<tidewing::test::Process> proc;
  bool ready = false;
};

struct Stunnel {
  Stunnel(const tidewing::test::TempDir& dir, const std::string& stem, std::uint16_t to)
      : port(tidewing::test::free_port()) {
    const auto conf = dir.file("stunnel.conf");
    tidewing::test::write_file(
        conf, "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                  "\nconnect = 127.0.0.1:" + std::to_string(to) + "\ncert = " + stem +
                  ".crt\nkey = " + stem + ".key\n");
    proc = std::make_unique<tidewing::test::Process>(std::vector<std::string>{"stunnel4", conf},
                                                     dir.file("stunnel.log"));
    ready = proc->wait_port(port);
  }
  std::uint16_t port;
  std::unique_ptr<tidewing::test::Process> proc;
  bool ready = false;
};

struct Proxied : ::testing::Test {
  rt::Runtime runtime;
  tw::Result<tw::HttpResponse> send(rt::HttpClient& client, tw::OutgoingRequest r) {
    return runtime.run_blocking(client.send(std::move(r)));
  }
  std::unique_ptr<rt::HttpClient> client_via(const std::string& proxy_url) {
    tw::ProxySettings settings;
    settings.http = tw::parse_proxy_url(proxy_url);
    settings.https = settings.http;
    EXPECT_TRUE(settings.http) << proxy_url;
    return std::make_unique<rt::HttpClient>(runtime.impl().io.get_executor(), "Tidewing/0.2.5",
                                            settings);
  }
};

TEST_F(Proxied, TinyproxyWithBasicAuth) {
  NEED_PEER("tinyproxy");
  NEED_PEER("nginx");
  auto* ca = tidewing::test::test_ca();
  ASSERT_TRUE(ca);
  const auto stem = ca->issue("origin", {"localhost", "IP:127.0.0.1"});
  tidewing::test::Nginx nginx(kEcho, kEcho, "", stem);
  ASSERT_TRUE(nginx.ready) << tidewing::test::read_file(nginx.dir.file("stderr.log"));
  tidewing::test::TempDir dir;
  ::chmod(dir.path.c_str(), 0777);
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.ready) << tidewing::test::read_file(proxy.log);
  const std::string via = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port);
  auto client = client_via(via);

  // http: absolute form through the proxy, with the proxy's credentials.
  auto r = send(*client, tw::new_request(tw::HttpMethod::Get, nginx.base() + "/echo"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET||127.0.0.1");  // the proxy consumed Proxy-Authorization
  const auto log = tidewing::test::read_file(proxy.log);
  EXPECT_NE(log.find("GET " + nginx.base() + "/echo HTTP/1.1"), std::string::npos) << log;

  // https: a CONNECT tunnel, then TLS with the target end to end.
  r = send(*client, tw::new_request(tw::HttpMethod::Get, nginx.base2() + "/echo"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "GET||localhost");
  EXPECT_NE(
      tidewing::test::read_file(proxy.log).find("CONNECT localhost:" + std::to_string(nginx.port2)),
      std::string::npos);

  // Without credentials: the 407 comes back as the response for http, and refuses the tunnel
  // for https.
  auto anonymous = client_via("127.0.0.1:" + std::to_string(proxy.port));
  r = send(*anonymous, tw::new_request(tw::HttpMethod::Get, nginx.base() + "/echo"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 407);
  r = send(*anonymous, tw::new_request(tw::HttpMethod::Get, nginx.base2() + "/echo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport error: proxy 127.0.0.1:" + std::to_string(proxy.port) +
                                     ": refused CONNECT with status 407");

  // An https proxy: stunnel in front of tinyproxy. Its certificate is verified even when the
  // request itself does not verify the target.
  NEED_PEER("stunnel4");
  Stunnel tls_proxy(dir, stem, proxy.port);
  ASSERT_TRUE(tls_proxy.ready);
  auto secure = client_via("https://alice:s3cret@localhost:" + std::to_string(tls_proxy.port));
  for (const auto& url : {nginx.base() + "/echo", nginx.base2() + "/echo"}) {
    r = send(*secure, tw::new_request(tw::HttpMethod::Get, url));
    ASSERT_TRUE(r) << url << ": " << r.error().display();
    EXPECT_EQ(r->status, 200);
  }
  const auto stranger = ca->self_signed("stranger", "localhost");
  Stunnel untrusted(dir, stranger, proxy.port);
  ASSERT_TRUE(untrusted.ready);
  auto unchecked = client_via("https://alice:s3cret@localhost:" + std::to_string(untrusted.port));
  auto req = tw::new_request(tw::HttpMethod::Get, nginx.base2() + "/echo");
  req.verify_tls = false;
  r = send(*unchecked, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<tw::error::Context>());
  EXPECT_TRUE(r.error().display().starts_with("proxy localhost:" + std::to_string(untrusted.port) +
                                              ": transport error: TLS handshake: "))
      << r.error().display();
}

}  // namespace

}  // namespace proxy_test
