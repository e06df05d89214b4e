// The connection pool: last in first out, keys kept apart, 90 seconds of idleness at most,
// 32 idle connections per key, and connections the peer closed while idle never handed out.
#include <thread>

#include "http/request.hpp"
#include "http/runtime/client/client.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "support/nginx.hpp"

namespace pool_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Loopback connection pairs: our end in a ClientConnection, the peer's end kept here.
struct Pairs {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<asio::ip::tcp::socket> peers;
  rt::ClientConnection make(const rt::PoolKey& key) {
    asio::ip::tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    peers.push_back(acceptor.accept());
    auto core = std::make_shared<rt::ConnCore>();
    core->stream.emplace<rt::TcpSocket>(std::move(ours));
    return rt::ClientConnection{key, core, {}, false};
  }
};

rt::PoolKey key(bool verify = true) { return rt::PoolKey{"h", 80, false, verify, std::nullopt}; }

TEST(Pool, LastInFirstOutAndKeysApart) {
  Pairs pairs;
  rt::ConnectionPool pool;
  auto a = pairs.make(key());
  auto b = pairs.make(key());
  auto* a_core = a.core.get();
  auto* b_core = b.core.get();
  pool.give_back(std::move(a));
  pool.give_back(std::move(b));
  EXPECT_FALSE(pool.checkout(key(false)));  // another verify flag is another key
  auto proxied = key();
  proxied.proxy = rt::PoolKey::Proxy{"p", 3128, false};
  EXPECT_FALSE(pool.checkout(proxied));
  auto first = pool.checkout(key());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->core.get(), b_core);
  EXPECT_TRUE(first->reused);
  auto second = pool.checkout(key());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->core.get(), a_core);
  EXPECT_FALSE(pool.checkout(key()));
}

TEST(Pool, IdleLimitAndEviction) {
  Pairs pairs;
  rt::ConnectionPool pool;
  auto now = rt::ConnectionPool::Clock::now();
  pool.set_clock([&] { return now; });
  pool.give_back(pairs.make(key()));
  now += 89s;
  EXPECT_TRUE(pool.checkout(key()));  // 89 seconds: still good
  pool.give_back(pairs.make(key()));
  now += 90s;
  EXPECT_FALSE(pool.checkout(key()));  // exactly 90: discarded

  std::vector<rt::ConnCore*> cores;
  for (int i = 0; i < 33; ++i) {
    auto c = pairs.make(key());
    cores.push_back(c.core.get());
    pool.give_back(std::move(c));
  }
  EXPECT_EQ(pool.idle_count(key()), 32u);
  for (int i = 32; i >= 1; --i) {
    auto c = pool.checkout(key());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->core.get(), cores[i]);  // the oldest (0) was evicted
  }
  EXPECT_EQ(pool.idle_count(key()), 0u);
}

TEST(Pool, ClosedOrDirtyIdleConnectionsAreDropped) {
  Pairs pairs;
  rt::ConnectionPool pool;
  pool.give_back(pairs.make(key()));
  pairs.peers.back().close();  // the server closes while ours is idle
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pool.checkout(key()));

  auto chatty = pairs.make(key());
  asio::write(pairs.peers.back(), asio::buffer("unasked", 7));  // bytes nobody asked for
  std::this_thread::sleep_for(20ms);
  pool.give_back(std::move(chatty));
  EXPECT_FALSE(pool.checkout(key()));

  auto leftover = pairs.make(key());
  leftover.leftover.append("x");
  pool.give_back(std::move(leftover));
  EXPECT_FALSE(pool.checkout(key()));
}

TEST(Pool, HttpsReusesPerVerifyFlag) {
  NEED_PEER("nginx");
  auto* ca = tidewing::test::test_ca();
  ASSERT_TRUE(ca);
  const auto stem = ca->issue("pooled", {"localhost"});
  tidewing::test::Nginx nginx("", "    location = /ok { return 200 tls; }\n", "", stem);
  ASSERT_TRUE(nginx.ready) << tidewing::test::read_file(nginx.dir.file("stderr.log"));
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  for (bool verify : {true, true, false, false, true}) {
    auto req = tw::new_request(tw::HttpMethod::Get, nginx.base2() + "/ok");
    req.verify_tls = verify;
    auto r = runtime.run_blocking(platform.send_http_request(req));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "tls");
  }
  auto& cache = platform.http_client().tls_cache();
  EXPECT_TRUE(cache.filled(true));
  EXPECT_TRUE(cache.filled(false));
  // Two connections: one verified, one not; each reused.
  std::map<std::string, int> per_connection;
  for (const auto& line : nginx.log_lines()) ++per_connection[line.substr(0, line.find(' '))];
  ASSERT_EQ(per_connection.size(), 2u);
  std::vector<int> counts;
  for (auto& [c, n] : per_connection) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{2, 3}));

  // A name the certificate does not carry is refused when verifying.
  auto wrong = tw::new_request(tw::HttpMethod::Get,
                               "https://127.0.0.1:" + std::to_string(nginx.port2) + "/ok");
  auto r = runtime.run_blocking(platform.send_http_request(wrong));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("transport error: TLS handshake: "))
      << r.error().display();
}

}  // namespace

}  // namespace pool_test
