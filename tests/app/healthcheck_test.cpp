/*
 * Points probe_health at single-use loopback servers and checks both sides of the exchange. The
 * probe's optional result is empty when healthy and otherwise a text that starts with the probed
 * address, while request() yields the head the server received. A server takes one connection, so
 * each probe needs its own instance.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <thread>

#include "healthcheck.hpp"
#include "loopback_server.hpp"

namespace tidewing::app {
namespace healthcheck_test {

using namespace std::chrono_literals;

using test::OneShotServer;

TEST(Healthcheck, StatusLineDecides) {
  struct Case {
    std::vector<std::string> segments;
    std::string problem;  // "" when healthy; "{}" stands for the address
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"}, ""},
      {{"HTTP/1.1 503 Service Unavailable\r\n\r\n"}, "{}: /status answered 503"},
      {{}, "{}: no HTTP answer"},
      {{"HTTP/1.1"}, "{}: no HTTP answer"},
      // A status line that arrives in pieces is still read whole.
      {{"HTT", "P/1.1 2", "00 OK\r\n\r\n"}, ""},
      // Only the status line counts, never a later line.
      {{"HTTP/1.1\r\nX: 200\r\n\r\n"}, "{}: no HTTP answer"},
      {{"\xff\xfe 200 \r\n"}, ""},
      {{"HTTP/1.1\t404\u00a0Not Found\r\n"}, "{}: /status answered 404"},
      // No CRLF within 64 bytes: the 64 bytes are examined.
      {{std::string(70, 'x')}, "{}: no HTTP answer"},
  };
  for (const auto& c : cases) {
    // The empty list has no first segment to index, hence the fixed label.
    SCOPED_TRACE(c.segments.empty() ? std::string("<closed>") : c.segments[0]);
    OneShotServer server(c.segments);
    ASSERT_TRUE(server.ok());
    const std::string where = fmt::format("127.0.0.1:{}", server.port());
    // The probe has to come before request(), which joins a thread that waits in accept until a
    // client connects.
    const auto problem = probe_health(where, 2s);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      EXPECT_EQ(problem.value_or("<healthy>"), fmt::format(fmt::runtime(c.problem), where));
    }
    EXPECT_TRUE(server.request().starts_with(
        fmt::format("GET /status HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", where)));
  }
}

TEST(Healthcheck, UnspecifiedBindAddressIsProbedOnLoopback) {
  OneShotServer v4({"HTTP/1.1 200 OK\r\n\r\n"});
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(probe_health(fmt::format("0.0.0.0:{}", v4.port()), 2s), std::nullopt);
  EXPECT_NE(v4.request().find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", v4.port())),
            std::string::npos);

  OneShotServer v6({"HTTP/1.1 503 Busy\r\n\r\n"}, true);
  // Hosts without ::1 skip only this half; the IPv4 checks above have already run.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(probe_health(fmt::format("[::]:{}", v6.port()), 2s),
            fmt::format("[::1]:{}: /status answered 503", v6.port()));
  EXPECT_NE(v6.request().find(fmt::format("\r\nHost: [::1]:{}\r\n", v6.port())), std::string::npos);
}

TEST(Healthcheck, ConnectionAndAddressFailures) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // Leaving the block closes the listener, which frees its port for the refused connection
    // below.
    OneShotServer probe({});
    port = probe.port();
  }
  const auto refused = probe_health(fmt::format("127.0.0.1:{}", port), 2s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(fmt::format("127.0.0.1:{}: ", port))) << *refused;
  EXPECT_GT(refused->size(), fmt::format("127.0.0.1:{}: ", port).size());

  EXPECT_EQ(probe_health("localhost", 2s), "localhost: invalid socket address");
  // 70000 is above 65535, the highest port number.
  EXPECT_EQ(probe_health("127.0.0.1:70000", 2s), "127.0.0.1:70000: invalid socket address");
}

}  // namespace healthcheck_test
}  // namespace tidewing::app
