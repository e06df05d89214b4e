// The HTTP client's connections: their set-up under one connect deadline (TCP, TLS to an https
// proxy, CONNECT tunnel, TLS to the target), the pool of idle ones (last in, first out, at
// most 32 per key, 90 seconds of idleness at most), and PooledHttpConnection, the Transport
// the head and body machines are driven over.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/address.hpp"
#include "http/byte_queue.hpp"
#include "http/proxy.hpp"
#include "http/request.hpp"
#include "http/request_url.hpp"
#include "http/runtime/conn/io.hpp"
#include "http/runtime/tls.hpp"
#include "http/transport.hpp"

namespace tidewing::runtime {

// One TLS record's worth: reads loop, and every idle connection of the pool holds one.
inline constexpr std::size_t kConnectionBuffer = 16384;
inline constexpr std::size_t kMaxIdlePerKey = 32;
inline constexpr auto kMaxIdle = std::chrono::seconds(90);

struct PoolKey {
  std::string host;
  std::uint16_t port = 0;
  bool https = false;
  bool verify_tls = true;
  struct Proxy {
    std::string host;
    std::uint16_t port = 0;
    bool https = false;
    bool operator==(const Proxy&) const = default;
  };
  std::optional<Proxy> proxy;
  bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& k) const;
};

// The stream and its read buffer, shared with operations in flight.
struct ConnCore {
  AnyStream stream;
  std::vector<TlsConfig> configs;  // the TLS contexts the stream's layers were made from
  std::string buffer = std::string(kConnectionBuffer, '\0');
  Duration io_timeout{};
  // Every address of the lookup the connection was made from (the proxy's, through one).
  std::vector<IpAddress> looked_up;
};

struct ClientConnection {
  PoolKey key;
  std::shared_ptr<ConnCore> core;
  ByteQueue leftover;
  bool reused = false;
};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<ClientConnection> checkout(const PoolKey& key);
  void give_back(ClientConnection connection);
  // For tests: the number of idle connections of `key`, and a clock to move.
  std::size_t idle_count(const PoolKey& key) const;
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Idle {
    ClientConnection connection;
    Clock::time_point since;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  mutable std::mutex mutex_;
  std::unordered_map<PoolKey, std::deque<Idle>, PoolKeyHash> idle_;
  std::function<Clock::time_point()> now_;
};

// A one-byte look at an idle connection without waiting: true when the peer has sent
// something, closed or failed, i.e. the connection must not be reused.
bool idle_connection_closed(ConnCore& core);

// The bound on the total time of one exchange's reads, which no peer can stretch: every read
// waits at most the connection's I/O time-out and never past the deadline. The deadline is
// `base` after the first read, put off by one second for every `bytes_per_second` bytes read
// (0: never put off). A zero `base` sets no deadline.
struct ReadDeadline {
  Duration base{};
  std::uint64_t bytes_per_second = 0;
};

class PooledHttpConnection final : public Transport {
 public:
  PooledHttpConnection(asio::any_io_executor ex, std::shared_ptr<ConnCore> core,
                       ReadDeadline deadline = {})
      : ex_(std::move(ex)), core_(std::move(core)), deadline_(deadline) {}
  Task<IoResult<std::size_t>> read(std::span<char> buffer) override;
  Task<IoResult<void>> write(std::string_view bytes) override;
  Task<IoResult<void>> flush() override;
  Task<Result<void>> start_tls() override;
  bool is_tls() const override { return false; }
  std::optional<std::string> channel_binding(ChannelBindingKind) override { return std::nullopt; }

 private:
  // The time the next read may wait; zero once the deadline has passed.
  Duration read_limit();

  asio::any_io_executor ex_;
  std::shared_ptr<ConnCore> core_;
  ReadDeadline deadline_;
  std::optional<std::chrono::steady_clock::time_point> first_read_;
  std::uint64_t received_ = 0;
};

// Stands in for the system resolver (tests): the addresses of a host, none when it has none.
using HostResolver = std::function<std::vector<IpAddress>(std::string_view host)>;

// One attempt's connection set-up; see open_connection in the client.
struct OpenRequest {
  RequestUrl url;
  std::optional<ProxyServer> proxy;
  Duration connect_timeout{};
  Duration read_timeout{};
  bool verify_tls = true;
  // With a policy, the target's lookup must pass it as a whole before any address is tried;
  // through a proxy, the target's own lookup is judged the same way.
  const FetchPolicy* policy = nullptr;
  const HostResolver* resolver = nullptr;
};

Task<Result<ClientConnection>> open_connection(asio::any_io_executor ex, TlsConfigCache& cache,
                                               PoolKey key, OpenRequest request);

}  // namespace tidewing::runtime
