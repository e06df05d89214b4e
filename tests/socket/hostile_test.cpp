// Socket deliveries to hostile servers on loopback (hostile_peer.py): a server that keeps each
// read busy with a little holds a send no longer than its bound of read time-outs, a line
// without an end and a packet of 256 MiB end the exchange with an error as soon as they pass
// their limits. Each peer would hold the send for 30 s.
#include <gtest/gtest.h>

#include <chrono>

#include "live.hpp"
#include "support/peers.hpp"

namespace hostile_test {

namespace t = tidewing::test;
using namespace std::chrono_literals;

namespace {

struct Hostile {
  t::TempDir dir;
  t::PortedProcess peer;
  explicit Hostile(const std::string& mode)
      : peer({t::kPython, t::source_dir() + "/tests/socket/hostile_peer.py", mode, "30"},
             dir.file("peer.log")) {}
  std::string url(std::string text) const {
    const std::string port = std::to_string(peer.port());
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
      text.replace(at, 4, port);
    return text;
  }
};

TEST(HostilePeers, SendsEndWithinTheirBounds) {
  NEED_PEER(t::kPython);
  const struct {
    std::string mode;
    std::string url;
    std::string error;
  } cases[] = {
      // (2 + 1 join) x 0.3 s: the registration never completes.
      {"irc-ping", "irc://127.0.0.1:PORT/%23chan?rto=0.3",
       "transport error: IRC registration timeout"},
      // (2 + 2) x 0.3 s: the features never come.
      {"xmpp-x", "xmpp://u:pw@127.0.0.1:PORT?rto=0.3&mode=none",
       "transport error: timed out (the exchange's bound of 1.2 s)"},
      // (2 + 1 + 3) x 0.3 s: the greeting never ends.
      {"smtp-greet",
       "mailto://u:pw@127.0.0.1:PORT?from=me@example.com&to=a@example.com&mode=insecure&rto=0.3",
       "transport error: timed out (the exchange's bound of 1.8 s)"},
      {"line-flood", "irc://127.0.0.1:PORT/%23chan?rto=5",
       "transport error: IRC server sent a line longer than 16384 bytes"},
      {"line-flood",
       "mailto://u:pw@127.0.0.1:PORT?from=me@example.com&to=a@example.com&mode=insecure&rto=5",
       "transport error: SMTP server sent a line longer than 16384 bytes"},
      {"mqtt-huge", "mqtt://u:pw@127.0.0.1:PORT/topic?rto=5",
       "transport error: MQTT: packet of 268435455 bytes refused (at most 65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.url);
    Hostile hostile(c.mode);
    ASSERT_NE(hostile.peer.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = t::LiveNotifier().send(hostile.url(c.url), "hello");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.error);
    // Far below the 30 s the peer keeps going, far above the bound (sanitizer builds).
    EXPECT_LT(took, 15s);
  }
}

}  // namespace

}  // namespace hostile_test
