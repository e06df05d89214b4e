/*
 * Opens HTTP connections, keeps idle ones for reuse and carries the bytes of an exchange over
 * them. open_connection builds a connection in stages on one shared ConnCore: lookup and TCP, TLS
 * to an https proxy, CONNECT, then TLS to the target. ConnectionPool files connections under their
 * PoolKey between requests, and PooledHttpConnection reads and writes on the one in use. The core
 * is held by shared pointer because an I/O operation can outlive the task that awaited it, and the
 * stream and buffer must last until that operation ends.
 */
#include "http/runtime/client/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "http/machine.hpp"
#include "http/runtime/bridge.hpp"
#include "http/runtime/resolve.hpp"
#include "http/wire.hpp"

namespace tidewing::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using ec_t = boost::system::error_code;

NotifyError connect_timed_out() { return NotifyError::transient("timed out (connect)"); }

// Never negative: a deadline that has passed gives zero, which the callers take as no time left.
Duration left_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return now >= deadline ? Duration::zero() : std::chrono::duration_cast<Duration>(deadline - now);
}

// Finds the socket beneath up to two TLS layers. It gives -1 when the stream has been taken out,
// as after a failed handshake.
int native_fd(AnyStream& s) {
  if (auto* t = std::get_if<TcpSocket>(&s)) return t->native_handle();
  if (auto* t = std::get_if<TlsSocket>(&s)) return t->lowest_layer().native_handle();
  if (auto* t = std::get_if<TlsInTls>(&s)) return t->lowest_layer().native_handle();
  return -1;
}

IpAddress ip_from(const asio::ip::address& a) {
  if (a.is_v4()) return IpAddress::v4(a.to_v4().to_uint());
  IpAddress ip;
  ip.family = IpAddress::Family::V6;
  const auto bytes = a.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

asio::ip::address asio_from(const IpAddress& ip) {
  if (ip.is_v4()) return asio::ip::make_address_v4(ip.v4_value());
  asio::ip::address_v6::bytes_type bytes;
  std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
  return asio::ip::make_address_v6(bytes);
}

// The endpoints of one lookup, by the system resolver or the one a test put in its place.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, IoError>> lookup(
    std::string host, std::uint16_t port, const HostResolver* resolver) {
  std::vector<tcp::endpoint> addresses;
  if (resolver && *resolver) {
    // The replacement resolver gives bare addresses, so the port is added to each here.
    for (const auto& ip : (*resolver)(host)) addresses.emplace_back(asio_from(ip), port);
    if (addresses.empty())
      co_return std::unexpected(
          IoError{IoErrorKind::Other, fmt::format("cannot resolve {}", host)});
    co_return addresses;
  }
  auto [rec, found] = co_await resolve_endpoints<tcp>(std::move(host), port);
  if (rec) co_return std::unexpected(IoError{IoErrorKind::Other, rec.message()});
  co_return found;
}

using LookupJudge = std::function<bool(std::span<const IpAddress>)>;

std::vector<IpAddress> ips_of(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<IpAddress> ips;
  ips.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) ips.push_back(ip_from(endpoint.address()));
  return ips;
}

// The whole lookup travels with the socket, so that a later request's policy can judge it before
// the connection is reused.
struct TcpConnected {
  TcpSocket socket;
  std::vector<IpAddress> looked_up;
};

// Resolution, then each address in turn with its even share of the time that is left. When
// `judge` refuses the lookup, no address is tried and `refused` is set.
asio::awaitable<std::expected<TcpConnected, IoError>> http_tcp_connect(
    std::string host, std::uint16_t port, Duration timeout, LookupJudge judge,
    const HostResolver* resolver, std::shared_ptr<bool> refused) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  auto looked_up = co_await lookup(host, port, resolver);
  if (!looked_up) co_return std::unexpected(looked_up.error());
  const std::vector<tcp::endpoint>& addresses = *looked_up;
  std::vector<IpAddress> ips = ips_of(addresses);
  // The complete list is judged, not just the address that would be connected to. An empty list
  // skips the judge and ends as "cannot resolve" below.
  if (judge && !ips.empty() && !judge(ips)) {
    *refused = true;
    co_return std::unexpected(IoError{IoErrorKind::Other, "refused"});
  }
  // Holds the error of the latest attempt; this first value is returned only when there was no
  // address to try.
  IoError kept{IoErrorKind::Other, fmt::format("cannot resolve {}", host)};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
    const Duration remaining = elapsed >= timeout ? Duration::zero() : timeout - elapsed;
    // With three addresses and 12 s left, the first gets 4 s. If it fails at once, the second gets
    // 12 / 2 = 6 s, so time not used by one address passes to those after it. The divisor is at
    // least 1 inside the loop.
    const Duration share = remaining / static_cast<long>(addresses.size() - i);
    // Each address gets its own socket, so a failed or timed-out attempt leaves no state behind
    // for the next.
    TcpSocket sock(ex);
    auto r = co_await with_timeout(
        sock.async_connect(addresses[i], asio::as_tuple(asio::use_awaitable)), share);
    if (!r) {
      kept = IoError{IoErrorKind::TimedOut, ""};
      continue;
    }
    if (auto [ec] = *r; ec) {
      kept = io_error_from(ec);
      continue;
    }
    co_return TcpConnected{std::move(sock), std::move(ips)};
  }
  co_return std::unexpected(kept);
}

// Through a proxy the proxy resolves the target itself: the target's own lookup must pass the
// policy, and give an address.
asio::awaitable<Result<void>> judge_target_lookup(RequestUrl url, const FetchPolicy* policy,
                                                  const HostResolver* resolver) {
  auto looked_up = co_await lookup(url.host, url.port, resolver);
  if (!looked_up || looked_up->empty() || !policy->addresses_allowed(url, ips_of(*looked_up)))
    co_return std::unexpected(fetch_refused(url.host));
  co_return Result<void>{};
}

// The TCP stage, bounded by the whole deadline (name resolution included).
asio::awaitable<Result<AnyStream>> tcp_stage(std::string host, std::uint16_t port, Duration timeout,
                                             LookupJudge judge, const HostResolver* resolver,
                                             std::shared_ptr<std::vector<IpAddress>> looked_up) {
  // Carries a refusal past the plain IoError, so that it is reported as the policy's decision and
  // not as a network failure. It is tested before the time-out, so a refusal that coincides with
  // the deadline still shows as one.
  auto refused = std::make_shared<bool>(false);
  auto r = co_await with_timeout(
      http_tcp_connect(host, port, timeout, std::move(judge), resolver, refused), timeout);
  if (*refused) co_return std::unexpected(fetch_refused(host));
  // The last address's share ends with the deadline itself: both mean the set-up ran out.
  if (!r || (!*r && r->error().kind == IoErrorKind::TimedOut)) {
    co_return std::unexpected(connect_timed_out());
  }
  if (!*r) {
    co_return std::unexpected(
        NotifyError::transient(fmt::format("{}:{}: {}", host, port, r->error().text())));
  }
  *looked_up = std::move((*r)->looked_up);
  co_return AnyStream(std::move((*r)->socket));
}

// Works for either layer beneath: a TcpSocket becomes a TLS stream, and a TLS stream to a proxy
// becomes TLS inside TLS. The new stream stays local until the handshake succeeds, so the core
// never holds a half-negotiated one.
template <class Next>
asio::awaitable<Result<void>> handshake_into(std::shared_ptr<ConnCore> core, Next next,
                                             TlsConfig config, TlsServerName name, bool verify,
                                             Duration timeout) {
  ssl::stream<Next> tls(std::move(next), *config);
  // Has to come before the handshake, since the server name goes out in the client's first
  // message.
  if (auto applied = apply_server_name(tls.native_handle(), name, verify); !applied) {
    co_return std::unexpected(NotifyError::transient("TLS handshake: " + applied.error()));
  }
  auto r = co_await with_timeout(
      tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)), timeout);
  if (!r) co_return std::unexpected(NotifyError::transient("TLS handshake: timed out"));
  if (auto [ec] = *r; ec) {
    co_return std::unexpected(NotifyError::transient("TLS handshake: " + io_error_from(ec).text()));
  }
  // The core keeps each configuration for as long as the stream that uses it; an https target
  // behind an https proxy collects two.
  core->configs.push_back(std::move(config));
  core->stream.emplace<ssl::stream<Next>>(std::move(tls));
  co_return Result<void>{};
}

// http_tls_connect over whatever the connection holds now (TCP, or TLS to a proxy).
asio::awaitable<Result<void>> tls_stage(std::shared_ptr<ConnCore> core, TlsConfig config,
                                        TlsServerName name, bool verify, Duration timeout) {
  // The stream is moved out because the new TLS layer must own the one beneath. If the handshake
  // fails, GoneStream stays behind and the core cannot be used further.
  auto taken = std::exchange(core->stream, AnyStream{GoneStream{}});
  if (auto* tcp_s = std::get_if<TcpSocket>(&taken)) {
    co_return co_await handshake_into<TcpSocket>(core, std::move(*tcp_s), std::move(config),
                                                 std::move(name), verify, timeout);
  }
  if (auto* tls_s = std::get_if<TlsSocket>(&taken)) {
    co_return co_await handshake_into<TlsSocket>(core, std::move(*tls_s), std::move(config),
                                                 std::move(name), verify, timeout);
  }
  // Reached when the stream is gone or is already TLS inside TLS, as no third layer is supported.
  co_return std::unexpected(NotifyError::transient("connection unavailable"));
}

// The CONNECT exchange's transport: each read and write gets the smaller of the request's read
// time-out and what is left of the set-up deadline.
class DeadlineTransport final : public Transport {
 public:
  DeadlineTransport(asio::any_io_executor ex, std::shared_ptr<ConnCore> core,
                    Clock::time_point deadline, Duration read_timeout)
      : ex_(std::move(ex)), core_(std::move(core)), deadline_(deadline), read_(read_timeout) {}
  Task<IoResult<std::size_t>> read(std::span<char> buffer) override {
    // The operation fills a buffer that it co-owns, not the caller's span: if the waiting task is
    // destroyed, the operation may still write after the span is gone.
    scratch_->resize(buffer.size());
    // Arguments are named before awaiting: temporaries inside a co_await expression are not
    // safe with every compiler we build on.
    std::shared_ptr<void> keep = std::make_shared<Keep>(Keep{core_, scratch_});
    const auto into = asio::buffer(scratch_->data(), scratch_->size());
    auto n = co_await stream_read(ex_, std::move(keep), core_->stream, into, limit(), "");
    if (n && *n > 0) std::memcpy(buffer.data(), scratch_->data(), *n);
    co_return n;
  }
  Task<IoResult<void>> write(std::string_view bytes) override {
    // The view is only borrowed, while the operation may run on after this task is destroyed, so
    // it gets its own copy.
    std::string copy(bytes);
    std::shared_ptr<void> owner = core_;
    co_return co_await stream_write(ex_, std::move(owner), core_->stream, std::move(copy), limit(),
                                    "");
  }
  Task<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  Task<Result<void>> start_tls() override {
    co_return std::unexpected(NotifyError::unsupported("STARTTLS on an HTTP connection"));
  }
  bool is_tls() const override { return false; }
  std::optional<std::string> channel_binding(ChannelBindingKind) override { return std::nullopt; }

 private:
  // Worked out anew for each call, so many short reads cannot stretch the set-up. With a read
  // time-out of 10 s and 3 s left until the deadline, the next read gets 3 s.
  Duration limit() const { return std::min(read_, left_until(deadline_)); }
  struct Keep {
    std::shared_ptr<ConnCore> core;
    std::shared_ptr<std::string> scratch;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<std::string> scratch_ = std::make_shared<std::string>();
  Clock::time_point deadline_;
  Duration read_;
};

}  // namespace

std::size_t PoolKeyHash::operator()(const PoolKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.host);
  // Each step depends on the hash so far, so the same values mixed in another order give a
  // different result in general.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.port);
  mix(k.https);
  mix(k.verify_tls);
  if (k.proxy) {
    mix(std::hash<std::string>{}(k.proxy->host));
    mix(k.proxy->port);
    // Enters as 2 or 3, which keeps it distinct from the 0 or 1 of the target's own flags.
    mix(k.proxy->https + 2);
  }
  return h;
}

bool idle_connection_closed(ConnCore& core) {
  const int fd = native_fd(core.stream);
  if (fd < 0) return true;
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so they are asked for
  // separately.
  if (SSL* ssl = stream_ssl(core.stream); ssl != nullptr && SSL_pending(ssl) > 0) return true;
  char byte;
  // An idle connection should have nothing to read. The peek returns 0 when the peer has closed,
  // and a positive count means bytes that no request asked for; only "would block" counts as still
  // open.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::optional<ClientConnection> ConnectionPool::checkout(const PoolKey& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  std::optional<ClientConnection> found;
  const auto t = now();
  while (!list.empty()) {
    // Takes the most recently returned connection first, the one least likely to have been closed
    // by its server. Entries that fail the checks are removed along the way until one passes or
    // the list is empty.
    Idle idle = std::move(list.back());
    list.pop_back();
    const auto idle_for = std::chrono::duration_cast<std::chrono::seconds>(t - idle.since);
    if (idle_for >= kMaxIdle || !idle.connection.leftover.empty() ||
        idle_connection_closed(*idle.connection.core)) {
      continue;  // dropped here, which closes it
    }
    // Tells the client that a failure may come from a stale connection, which is what permits its
    // one retry.
    idle.connection.reused = true;
    found = std::move(idle.connection);
    break;
  }
  // An emptied list stays: the connection comes back to it soon.
  return found;
}

void ConnectionPool::give_back(ClientConnection connection) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection.key];
  const auto t = now();
  // Expired entries go first, so they do not count towards the limit below and push out a
  // connection that is still fresh.
  std::erase_if(list, [&](const Idle& i) {
    return std::chrono::duration_cast<std::chrono::seconds>(t - i.since) >= kMaxIdle;
  });
  // The front is the oldest entry, since connections are added at the back and also taken from
  // there.
  if (list.size() >= kMaxIdlePerKey) list.pop_front();
  connection.reused = false;
  list.push_back(Idle{std::move(connection), t});
}

// Counts the entries as stored, including expired or closed ones that checkout would drop.
std::size_t ConnectionPool::idle_count(const PoolKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

Duration PooledHttpConnection::read_limit() {
  // Without a base there is no overall deadline, and each read gets the full I/O time-out.
  if (deadline_.base <= Duration::zero()) return core_->io_timeout;
  const auto now = Clock::now();
  // The clock starts at the first read, so the time spent on writing the request is not charged to
  // the response.
  if (!first_read_) first_read_ = now;
  Duration allowed = deadline_.base;
  // Received bytes earn extra time. At 65536 bytes per second, 98304 bytes give 1 whole second and
  // a rest of 32768, which is 0.5 s, so a base of 30 s becomes 31.5 s after the first read. With a
  // rate of 0 the base stays fixed.
  if (const std::uint64_t rate = deadline_.bytes_per_second; rate > 0) {
    // Whole seconds and the rest apart, so no product overflows; saturates far beyond any body.
    const std::uint64_t seconds = std::min<std::uint64_t>(received_ / rate, 1'000'000'000);
    allowed += std::chrono::seconds(seconds) +
               std::chrono::nanoseconds((received_ % rate) * 1'000'000'000 / rate);
  }
  const Duration left = left_until(*first_read_ + allowed);
  return std::min(core_->io_timeout, left);
}

Task<IoResult<std::size_t>> PooledHttpConnection::read(std::span<char> buffer) {
  const Duration limit = read_limit();
  // Once the allowance is used up, the read fails here without touching the stream.
  if (limit <= Duration::zero()) co_return std::unexpected(IoError{IoErrorKind::TimedOut, ""});
  // The connection's own buffer is read into directly; any other is filled by a copy.
  const std::size_t max = std::min(buffer.size(), core_->buffer.size());
  const auto into = asio::buffer(core_->buffer.data(), max);
  std::shared_ptr<void> owner = core_;
  auto n = co_await stream_read(ex_, std::move(owner), core_->stream, into, limit, "");
  if (n && *n > 0) {
    // Counted after the read, so these bytes lengthen the limit of the next read and not of this
    // one.
    received_ += *n;
    if (buffer.data() != core_->buffer.data()) std::memcpy(buffer.data(), core_->buffer.data(), *n);
  }
  co_return n;
}

Task<IoResult<void>> PooledHttpConnection::write(std::string_view bytes) {
  // Copied for the same reason as in DeadlineTransport: the operation may outlast the borrowed
  // view.
  std::string copy(bytes);
  std::shared_ptr<void> owner = core_;
  co_return co_await stream_write(ex_, std::move(owner), core_->stream, std::move(copy),
                                  core_->io_timeout, "");
}

Task<IoResult<void>> PooledHttpConnection::flush() { co_return IoResult<void>{}; }

Task<Result<void>> PooledHttpConnection::start_tls() {
  co_return std::unexpected(NotifyError::unsupported("STARTTLS on an HTTP connection"));
}

Task<Result<ClientConnection>> open_connection(asio::any_io_executor ex, TlsConfigCache& cache,
                                               PoolKey key, OpenRequest req) {
  // Fixed once at the start, so the time taken by the lookup and the TCP connect shortens what the
  // later stages get.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(req.connect_timeout);
  const bool via_proxy = req.proxy.has_value();
  const std::string& host = via_proxy ? req.proxy->host : req.url.host;
  const std::uint16_t port = via_proxy ? req.proxy->port : req.url.port;

  LookupJudge judge;
  if (req.policy) {
    if (via_proxy) {
      auto judged = co_await await_asio(
          ex, with_timeout(judge_target_lookup(req.url, req.policy, req.resolver),
                           req.connect_timeout));
      if (!judged) co_return std::unexpected(connect_timed_out());
      if (!*judged) co_return std::unexpected(std::move(judged->error()));
    } else {
      // Without a proxy the policy judges the very lookup whose addresses are then connected to,
      // so a second lookup cannot slip in a different answer.
      judge = [policy = req.policy, url = req.url](std::span<const IpAddress> ips) {
        return policy->addresses_allowed(url, ips);
      };
    }
  }
  // Shared with the TCP stage, which fills it on success and may still be running after this task
  // has been destroyed.
  auto looked_up = std::make_shared<std::vector<IpAddress>>();
  auto stream = co_await await_asio(
      ex, tcp_stage(host, port, req.connect_timeout, std::move(judge), req.resolver, looked_up));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto core = std::make_shared<ConnCore>();
  core->stream = std::move(*stream);
  core->looked_up = std::move(*looked_up);

  // Gives none once the deadline has passed. With a connect time-out of 10 s, 4 s already used and
  // a read time-out of 30 s, the next stage gets 6 s.
  const auto stage_timeout = [&]() -> std::optional<Duration> {
    const Duration left = left_until(deadline);
    if (left <= Duration::zero()) return std::nullopt;
    return std::min(left, req.read_timeout);
  };
  // Asked after a stage has failed: past the deadline the failure is reported as a connect
  // time-out, whatever error the stage itself gave.
  const auto late = [&] { return Clock::now() >= deadline; };

  if (via_proxy && req.proxy->https) {
    const std::string label = fmt::format("proxy {}:{}", req.proxy->host, req.proxy->port);
    auto t = stage_timeout();
    if (!t) co_return std::unexpected(connect_timed_out());
    // The proxy receives the proxy credentials: its certificate is always verified, whatever
    // the request's own verify flag says about the target.
    auto failed = [&](NotifyError e) -> Result<ClientConnection> {
      if (late()) return std::unexpected(connect_timed_out());
      return std::unexpected(label_error(std::move(e), label));
    };
    auto name = tls_server_name(req.proxy->host);
    if (!name) co_return failed(std::move(name.error()));
    auto config = cache.get(true);
    if (!config) co_return failed(std::move(config.error()));
    auto shaken = co_await await_asio(ex, tls_stage(core, *config, *name, true, *t));
    if (!shaken) co_return failed(std::move(shaken.error()));
  }

  // Only an https target needs a tunnel, since a plain http request is sent to the proxy itself.
  // The CONNECT goes over whatever the core holds by now, plain TCP or TLS to the proxy.
  if (via_proxy && req.url.https) {
    auto t = stage_timeout();
    if (!t) co_return std::unexpected(connect_timed_out());
    const auto proxy_fail = [&](std::string message) -> Result<ClientConnection> {
      if (late()) return std::unexpected(connect_timed_out());
      return std::unexpected(NotifyError::transient(
          fmt::format("proxy {}:{}: {}", req.proxy->host, req.proxy->port, message)));
    };
    ResponseHeadMachine machine({connect_head(req.url, *req.proxy)}, ByteQueue{}, HttpMethod::Get);
    DeadlineTransport transport(ex, core, deadline, req.read_timeout);
    std::string buffer(kExchangeBufferSize, '\0');
    auto outcome = co_await run_exchange(machine, transport, std::span<char>(buffer), nullptr);
    if (!outcome) co_return proxy_fail(outcome.error().display());
    if (auto* closed = std::get_if<head_outcome::Closed>(&*outcome)) {
      (void)closed;
      co_return proxy_fail("closed the connection");
    }
    if (auto* wf = std::get_if<head_outcome::WriteFailed>(&*outcome)) {
      co_return proxy_fail(wf->error.text());
    }
    const auto& head = std::get<ResponseHead>(*outcome);
    // Any 2xx status opens the tunnel; from then on the bytes on this stream are the target's, and
    // the TLS stage below speaks to the target through it.
    if (head.status < 200 || head.status > 299) {
      co_return proxy_fail(fmt::format("refused CONNECT with status {}", head.status));
    }
  }

  if (req.url.https) {
    auto t = stage_timeout();
    if (!t) co_return std::unexpected(connect_timed_out());
    auto name = tls_server_name(req.url.host);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // Here the request's own verify flag decides, unlike in the proxy's handshake above.
    auto config = cache.get(req.verify_tls);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto shaken = co_await await_asio(ex, tls_stage(core, *config, *name, req.verify_tls, *t));
    if (!shaken) {
      if (late()) co_return std::unexpected(connect_timed_out());
      co_return std::unexpected(std::move(shaken.error()));
    }
  }

  core->io_timeout = req.read_timeout;
  // Marked as not reused, so a failure in its first exchange is reported to the caller and not
  // retried.
  co_return ClientConnection{std::move(key), std::move(core), ByteQueue{}, false};
}

}  // namespace tidewing::runtime
