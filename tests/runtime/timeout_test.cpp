// Connect time-outs against a port that drops SYNs, inside a network namespace the test makes
// for itself (the thread running the test unshares its network namespace, so nothing outside
// it is ever contacted). The port drops SYNs because its accept queue is full: a listener with
// a backlog of 0 holding one connection it never accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "http/request.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "support/peers.hpp"

namespace timeout_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  bool namespaced = false;
  std::string stream_error, http_error;
  std::chrono::milliseconds stream_took{}, http_took{};
  std::uint16_t port = 0;
  bool pending_was_waiting = false;
  std::chrono::milliseconds cancel_took{};
};

int full_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  // Fill the queue: this one completes and is never accepted.
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(50ms);
  return fd;
}

TEST(ConnectTimeout, SynsDroppedInOurOwnNamespace) {
  Outcome out;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    // Children inherit this thread's namespace.
    if (std::system("ip link set lo up") != 0) return;
    out.namespaced = true;
    std::uint16_t port = 0;
    if (full_listener(port) < 0) return;
    rt::Runtime runtime;
    rt::AsyncPlatform platform(runtime);
    tw::ConnectRequest req;
    req.host = "127.0.0.1";
    req.port = port;
    req.connect_timeout = 400ms;
    auto t0 = std::chrono::steady_clock::now();
    auto s = runtime.run_blocking(platform.connect_transport(req));
    out.stream_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    out.stream_error = s ? "connected" : s.error().display();
    auto http =
        tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/");
    http.connect_timeout = 400ms;
    t0 = std::chrono::steady_clock::now();
    auto r = runtime.run_blocking(platform.send_http_request(http));
    out.http_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    out.http_error = r ? "answered" : r.error().display();
    out.port = port;
    // A connect that is still waiting when its task is destroyed is cancelled with it.
    req.connect_timeout = 30s;
    {
      auto pending = platform.connect_transport(req);
      tw::resume_with(pending.handle(), tw::current_locals());
      runtime.impl().io.run_for(50ms);
      out.pending_was_waiting = !pending.done();
    }
    t0 = std::chrono::steady_clock::now();
    runtime.impl().io.restart();
    runtime.impl().io.run_for(5s);
    out.cancel_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
  });
  worker.join();
  if (!out.namespaced) {
    if (tidewing::test::under_ci()) FAIL() << "cannot make a network namespace";
    GTEST_SKIP() << "cannot make a network namespace";
  }
  EXPECT_EQ(out.stream_error,
            "transport error: 127.0.0.1:" + std::to_string(out.port) + ": timed out (connect)");
  EXPECT_GE(out.stream_took, 400ms);
  EXPECT_LT(out.stream_took, 3s);
  EXPECT_EQ(out.http_error, "transport error: timed out (connect)");
  EXPECT_GE(out.http_took, 400ms);
  EXPECT_LT(out.http_took, 3s);
  EXPECT_TRUE(out.pending_was_waiting);
  EXPECT_LT(out.cancel_took, 2s);
}

}  // namespace

}  // namespace timeout_test
