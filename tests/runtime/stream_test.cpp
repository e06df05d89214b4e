// Stream connections and datagrams against socat endpoints on loopback, Unix and abstract
// Unix sockets, plus the connect time-out inside a network namespace of the test's own.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "http/runtime/channel_binding.hpp"
#include "http/runtime/platform.hpp"
#include "support/peers.hpp"

namespace stream_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

namespace {

struct Streams : ::testing::Test {
  tidewing::test::TempDir dir;
  rt::Runtime runtime;
  rt::AsyncPlatform platform{runtime};
  tw::Result<tw::TransportBox> connect(const tw::ConnectRequest& r) {
    return runtime.run_blocking(platform.connect_transport(r));
  }
  // Writes `line`, reads back what an echoing peer returns.
  std::string echo(tw::Transport& t, const std::string& line) {
    EXPECT_TRUE(runtime.run_blocking(t.write(line)));
    std::string buf(line.size(), '\0');
    auto r = runtime.run_blocking(t.read_exact(std::span<char>(buf)));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return buf;
  }
};

tw::ConnectRequest unix_request(std::string path) {
  tw::ConnectRequest r;
  r.unix_path = std::move(path);
  r.io_timeout = 5s;
  return r;
}

TEST_F(Streams, UnixAndAbstractUnixEcho) {
  NEED_PEER("socat");
  const auto path = dir.file("echo.sock");
  tidewing::test::Process fs_echo({"socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:cat"});
  ASSERT_TRUE(fs_echo.wait_file(path));
  auto s = connect(unix_request(path));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(echo(**s, "ping\n"), "ping\n");
  // tls is not acted upon for Unix sockets, and an upgrade is refused with the stream kept.
  auto req = unix_request(path);
  req.tls = true;
  auto s2 = connect(req);
  ASSERT_TRUE(s2);
  auto up = runtime.run_blocking((*s2)->start_tls());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().display(), "transport error: TLS over a Unix socket");
  EXPECT_EQ(echo(**s2, "still\n"), "still\n");
  EXPECT_FALSE((*s2)->channel_binding(tw::ChannelBindingKind::TlsExporter));

  // An abstract name of 107 bytes, the longest there is.
  const std::string name = "tw" + std::to_string(::getpid()) + std::string(107, 'n');
  const std::string abstract = name.substr(0, 107);
  tidewing::test::Process abs_echo({"socat", "ABSTRACT-LISTEN:" + abstract + ",fork", "EXEC:cat"});
  tw::Result<tw::TransportBox> a = std::unexpected(tw::NotifyError::transient(""));
  for (int i = 0; i < 200 && !a; ++i) {
    a = connect(unix_request(std::string(1, '\0') + abstract));
    if (!a) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(echo(**a, "abstract\n"), "abstract\n");
}

TEST_F(Streams, UnixPathRules) {
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string long_abstract = std::string(1, '\0') + std::string(108, 'a');
  const std::vector<Case> cases = {
      {long_abstract, long_abstract + ": abstract socket name must be shorter than SUN_LEN"},
      {"/a\0b", std::string("/a\0b", 4) + ": paths must not contain interior null bytes"},
      {"/" + std::string(107, 'p'),
       "/" + std::string(107, 'p') + ": path must be shorter than SUN_LEN"},
      {dir.file("absent.sock"), dir.file("absent.sock") + ": No such file or directory"},
  };
  for (auto c : cases) {
    if (c.path == "/a\0b") c.path = std::string("/a\0b", 4);
    auto s = connect(unix_request(c.path));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "transport error: " + c.error);
  }
}

TEST_F(Streams, TcpEchoRefusalAndReceiveTimeout) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process echo_peer(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "EXEC:cat"});
  ASSERT_TRUE(echo_peer.wait_port(port));
  tw::ConnectRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  req.io_timeout = 300ms;
  auto s = connect(req);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_FALSE((*s)->is_tls());
  EXPECT_EQ(echo(**s, "tcp\n"), "tcp\n");
  char b[8];
  auto r = runtime.run_blocking((*s)->read(b));  // nothing comes
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tw::IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().text(), "timed out (receive)");
  EXPECT_FALSE((*s)->channel_binding(tw::ChannelBindingKind::TlsServerEndPoint));

  const auto closed = tidewing::test::free_port();
  req.port = closed;
  auto refused = connect(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "transport error: 127.0.0.1:" + std::to_string(closed) + ": Connection refused");

  // localhost gives ::1 and 127.0.0.1; the echo listens on the second only, so the first
  // refusal is passed over.
  req.host = "localhost";
  req.port = port;
  auto both = connect(req);
  ASSERT_TRUE(both) << both.error().display();

  req.host = "no-such-host.invalid";
  auto unresolved = connect(req);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().display().starts_with(
      "transport error: no-such-host.invalid:" + std::to_string(port) + ": "));
}

TEST_F(Streams, EndOfStreamReadsZero) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process peer(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "SYSTEM:printf abcd"});
  ASSERT_TRUE(peer.wait_port(port));
  tw::ConnectRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  auto s = connect(req);
  ASSERT_TRUE(s);
  std::string buf(10, '\0');
  auto r = runtime.run_blocking((*s)->read_exact(std::span<char>(buf)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(buf.substr(0, 4), "abcd");
}

// A peer that sends a little every 0.2 s keeps each read inside its 0.5 s time-out; the
// stream's waits together still end at the bound of (2 + 0 answers) x 0.5 s.
TEST_F(Streams, WaitsOnThePeerEndAtTheExchangeBound) {
  NEED_PEER(tidewing::test::kPython);
  tidewing::test::PortedProcess peer(
      {tidewing::test::kPython, tidewing::test::source_dir() + "/tests/socket/hostile_peer.py",
       "irc-ping", "30"},
      dir.file("peer.log"));
  ASSERT_NE(peer.port(), 0);
  tw::ConnectRequest req;
  req.host = "127.0.0.1";
  req.port = peer.port();
  req.io_timeout = 500ms;
  auto s = connect(req);
  ASSERT_TRUE(s) << s.error().display();
  const auto start = std::chrono::steady_clock::now();
  std::size_t received = 0;
  tw::IoResult<std::size_t> r = 0;
  char b[4096];
  while ((r = runtime.run_blocking((*s)->read(b))) && *r > 0) received += *r;
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tw::IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().text(), "timed out (the exchange's bound of 1 s)");
  EXPECT_GT(received, 0u);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);  // the peer goes on for 30 s
  // Used up: a write fails at once, with the same text.
  auto w = runtime.run_blocking((*s)->write("PONG :keep\r\n"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "timed out (the exchange's bound of 1 s)");
}

TEST(ExchangeWaitBound, RoundsOfTheIoTimeout) {
  const struct {
    tw::Duration io;
    std::size_t answers;
    tw::Duration bound;
  } cases[] = {
      {30s, 0, 60s},
      {300ms, 3, 1500ms},
      {24h, std::numeric_limits<std::size_t>::max() - 1, tw::Duration::max()},
  };
  for (const auto& c : cases) {
    tw::ConnectRequest req;
    req.io_timeout = c.io;
    req.answers = c.answers;
    EXPECT_EQ(tw::exchange_wait_bound(req), c.bound) << c.answers;
  }
}

TEST_F(Streams, Datagrams) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  const auto got = dir.file("udp.out");
  tidewing::test::Process udp(
      {"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1", "CREATE:" + got});
  std::this_thread::sleep_for(200ms);
  auto sent = runtime.run_blocking(platform.send_datagram(
      tw::DatagramRequest{"datagram one", tw::UdpTarget{"127.0.0.1", port}}));
  ASSERT_TRUE(sent) << sent.error().display();
  for (int i = 0; i < 100 && tidewing::test::read_file(got).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tidewing::test::read_file(got), "datagram one");

  // IPv6 first: sent from [::]:0 to ::1.
  const auto port6 = tidewing::test::free_port();
  const auto got6 = dir.file("udp6.out");
  tidewing::test::Process udp6(
      {"socat", "-u", "UDP6-RECV:" + std::to_string(port6) + ",bind=[::1]", "CREATE:" + got6});
  std::this_thread::sleep_for(200ms);
  sent = runtime.run_blocking(
      platform.send_datagram(tw::DatagramRequest{"six", tw::UdpTarget{"::1", port6}}));
  ASSERT_TRUE(sent) << sent.error().display();
  for (int i = 0; i < 100 && tidewing::test::read_file(got6).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tidewing::test::read_file(got6), "six");

  const auto sock = dir.file("dgram.sock");
  const auto gotu = dir.file("unix.out");
  tidewing::test::Process ux({"socat", "-u", "UNIX-RECV:" + sock, "CREATE:" + gotu});
  ASSERT_TRUE(ux.wait_file(sock));
  sent = runtime.run_blocking(
      platform.send_datagram(tw::DatagramRequest{"unix datagram", tw::UnixDatagramTarget{sock}}));
  ASSERT_TRUE(sent) << sent.error().display();
  for (int i = 0; i < 100 && tidewing::test::read_file(gotu).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tidewing::test::read_file(gotu), "unix datagram");

  struct Case {
    tw::DatagramRequest req;
    std::string error;
  };
  const std::vector<Case> failures = {
      {{"x", tw::UnixDatagramTarget{std::string(1, '\0') + "abstract"}},
       "transport error: paths must not contain interior null bytes"},
      {{"x", tw::UnixDatagramTarget{"/" + std::string(107, 'p')}},
       "transport error: path must be shorter than SUN_LEN"},
      {{"x", tw::UnixDatagramTarget{dir.file("none.sock")}},
       "transport error: No such file or directory"},
  };
  for (const auto& f : failures) {
    auto r = runtime.run_blocking(platform.send_datagram(f.req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), f.error);
  }
}

TEST(DerElement, Rules) {
  using P = std::pair<std::string, std::string>;
  auto el = [](std::string bytes) -> std::optional<P> {
    auto r = rt::der_element(bytes);
    if (!r) return std::nullopt;
    return P{std::string(r->first), std::string(r->second)};
  };
  EXPECT_EQ(el(std::string("\x30\x00", 2)), (P{"", ""}));
  EXPECT_EQ(el("\x30\x02"
               "abc"),
            (P{"ab", "c"}));
  EXPECT_EQ(el("\x30\x81\x02"
               "ab"),
            (P{"ab", ""}));
  EXPECT_EQ(el("\x30\x85"
               "12345"),
            std::nullopt);                                  // five length bytes
  EXPECT_EQ(el(std::string("\x30\x80", 2)), std::nullopt);  // zero length bytes
  EXPECT_EQ(el("\x30\x82\x01"), std::nullopt);              // length bytes missing
  EXPECT_EQ(el("\x30\x05"
               "abc"),
            std::nullopt);  // content beyond the input
  EXPECT_EQ(el("\x30"), std::nullopt);
  EXPECT_EQ(el("\x30\x84\xff\xff\xff\xff"
               "x"),
            std::nullopt);
  EXPECT_FALSE(rt::server_end_point("\x31\x00"));
}

}  // namespace

}  // namespace stream_test
