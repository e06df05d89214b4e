// The HTTP client against loopback peers that answer slowly on purpose: each one sends a little
// inside every read time-out, for far longer than the bounds allow. Every exchange must end
// within its bound (the head within one read time-out, the body within one read time-out plus
// its minimum rate), not when the peer stops. A kind that uses only the status stops reading a
// long reply and does not reuse its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/request.hpp"
#include "http/runtime/platform.hpp"
#include "support/peers.hpp"

namespace peer_bounds_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every request of every connection with `prefix`, then `drip` every `pause` until
// `length` has passed or the client goes away.
class DribblingPeer {
 public:
  DribblingPeer(std::string prefix, std::string drip, std::chrono::milliseconds pause,
                std::chrono::milliseconds length = 6s)
      : prefix_(std::move(prefix)), drip_(std::move(drip)), pause_(pause), length_(length) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~DribblingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    // A connection the client keeps in its pool is ended here; each is closed only after its
    // thread is done with it.
    for (const int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    for (const int c : fds_) ::close(c);
  }
  std::string url(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      ++accepted_;
      fds_.push_back(c);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  static bool send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void serve(int c) {
    const auto end = Clock::now() + length_;
    std::string seen;
    char buffer[4096];
    while (!stop_) {
      // One request head (the client sends no request body here), then the answer.
      while (seen.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      seen.erase(0, seen.find("\r\n\r\n") + 4);
      if (!send_all(c, prefix_)) break;
      if (drip_.empty()) continue;  // a complete answer: wait for the next request
      while (!stop_ && Clock::now() < end && send_all(c, drip_))
        if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
      break;
    }
    ::shutdown(c, SHUT_RDWR);  // the end of a close-delimited answer
  }

  std::string prefix_, drip_;
  std::chrono::milliseconds pause_, length_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
};

struct PeerBounds : ::testing::Test {
  rt::Runtime runtime;
  rt::AsyncPlatform platform{runtime};
  tw::Result<tw::HttpResponse> send(tw::OutgoingRequest r) {
    return runtime.run_blocking(platform.send_http_request(r));
  }
};

std::string outcome(const tw::Result<tw::HttpResponse>& r) {
  if (!r) return r.error().display();
  return std::to_string(r->status) + " " + std::to_string(r->body.size()) + " bytes";
}

TEST_F(PeerBounds, ADribblingPeerCannotStretchAnExchange) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, prefix, drip, expected;
  };
  const std::vector<Case> cases = {
      {"head", "HTTP/1.1 200 OK\r\nX-A: ", "a", "transport error: timed out (receive response)"},
      {"interim heads", "", "HTTP/1.1 100 Continue\r\n\r\n",
       "transport error: timed out (receive response)"},
      {"length body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "b",
       "transport error: timed out (receive body)"},
      {"chunked body", chunked + "186a0\r\n", "b", "transport error: timed out (receive body)"},
      {"chunk after chunk", chunked, "1\r\nb\r\n", "transport error: timed out (receive body)"},
      {"close-delimited body", "HTTP/1.1 200 OK\r\n\r\n", "b",
       "transport error: timed out (receive body)"},
      {"trailers", chunked + "2\r\nok\r\n0\r\n", "X-T: y\r\n",
       "transport error: timed out (receive body)"},
  };
  for (const auto& c : cases) {
    DribblingPeer peer(c.prefix, c.drip, 100ms);
    auto request = tw::new_request(tw::HttpMethod::Get, peer.url());
    request.read_timeout = 500ms;  // each drip comes well inside it
    const auto start = Clock::now();
    const auto r = send(request);
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    EXPECT_GE(took, 400ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;  // the peer would go on for 6 s
  }
}

// Endless trailers sent as fast as the client reads end at the head's size bound.
TEST_F(PeerBounds, EndlessTrailersEndAtTheirSizeBound) {
  DribblingPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
                     "X-T: y\r\n", 0ms);
  const auto start = Clock::now();
  EXPECT_EQ(outcome(send(tw::new_request(tw::HttpMethod::Get, peer.url()))),
            "transport error: the response trailers are too large");
  EXPECT_LT(Clock::now() - start, 2s);
}

// A body that flows at a fair rate is read whole even when it takes many read time-outs.
TEST_F(PeerBounds, ABodyAtAFairRateIsReadWhole) {
  DribblingPeer peer("HTTP/1.1 200 OK\r\n\r\n", std::string(16384, 'b'), 50ms, 2500ms);
  auto request = tw::new_request(tw::HttpMethod::Get, peer.url());
  request.read_timeout = 400ms;
  const auto start = Clock::now();
  const auto r = send(request);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GE(Clock::now() - start, 2s);  // five read time-outs and more
  EXPECT_GT(r->body.size(), 10u * 16384);
}

// A kind that looks only at the status keeps a few KiB of a huge reply, at once, and closes
// the connection; a reply that fits leaves its connection for the next request.
TEST_F(PeerBounds, AStatusOnlyKindReadsOnlyWhatItKeeps) {
  const std::string block(65536, 'x');
  struct Case {
    std::string name, prefix;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 500 Oops\r\nContent-Length: 99999999999\r\n\r\n"},
      {"chunked", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + block +
                      "\r\n10000\r\n"},
      {"close-delimited", "HTTP/1.1 500 Oops\r\n\r\n"},
  };
  for (const auto& c : cases) {
    DribblingPeer peer(c.prefix, block, 0ms);
    auto request = tw::new_request(tw::HttpMethod::Post, peer.url());
    request.body_keep = tw::kStatusReplyKeep;
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      EXPECT_EQ(outcome(send(request)), "500 4096 bytes") << c.name;
      EXPECT_LT(Clock::now() - start, 2s) << c.name;
    }
    EXPECT_EQ(peer.accepted(), 2) << c.name;  // a cut reply's connection is not reused
  }
  DribblingPeer small("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", 0ms);
  auto request = tw::new_request(tw::HttpMethod::Post, small.url());
  request.body_keep = tw::kStatusReplyKeep;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(send(request)), "200 2 bytes");
  EXPECT_EQ(small.accepted(), 1);
}

}  // namespace

}  // namespace peer_bounds_test
