/*
 * Connects to a TCP host or a Unix path and wraps the socket as a transport whose reads, writes
 * and TLS handshake share one budget of waiting time. connect_stream picks the connector, which
 * fills a StreamCore with the socket and the time-outs and gives it to a NetStream. TLS, wanted at
 * connect time or later through start_tls, goes through start_tls_on, which swaps the core's plain
 * socket for a TLS stream over it. Each of these waits asks the core for its time-out first and
 * charges the time it took afterwards.
 */
#include "http/runtime/conn/stream.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/runtime/bridge.hpp"
#include "http/runtime/channel_binding.hpp"
#include "http/runtime/resolve.hpp"

namespace tidewing::runtime {

namespace {

using ec_t = boost::system::error_code;

std::string system_text(int err) { return std::strerror(err); }

// The Unix address of a path: abstract when it starts with NUL.
std::expected<std::pair<sockaddr_un, socklen_t>, std::string> unix_address(std::string_view path) {
  // Zeroed first, so a path copied in below is already NUL-terminated and an abstract name has its
  // leading NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!path.empty() && path.front() == '\0') {
    const auto name = path.substr(1);
    if (name.size() >= sizeof(addr.sun_path)) {
      return std::unexpected("abstract socket name must be shorter than SUN_LEN");
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length marks where an abstract name ends, as no terminator does. For NUL plus "abc" it
    // is 3 + 3 = 6: two bytes of family, the leading NUL and three of name. Counting the whole
    // array would make the trailing zeros part of the name.
    return std::pair{addr, static_cast<socklen_t>(name.size() + 3)};
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected("paths must not contain interior null bytes");
  }
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Here the terminator counts: "/run/a" gives the offset of sun_path, 2 on Linux, plus 6 plus 1,
  // so 9.
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

// Both bound fields start equal. Only wait_left shrinks afterwards, while wait_bound keeps the
// full figure for the time-out text.
void set_timeouts(StreamCore& core, const ConnectRequest& req) {
  core.io_timeout = req.io_timeout;
  core.wait_bound = core.wait_left = exchange_wait_bound(req);
}

asio::awaitable<Result<TransportBox>> connect_unix(asio::any_io_executor ex, ConnectRequest req) {
  const std::string& path = *req.unix_path;
  auto fail = [&](std::string text) {
    return Result<TransportBox>(std::unexpect,
                                NotifyError::transient(fmt::format("{}: {}", path, text)));
  };
  auto addr = unix_address(path);
  if (!addr) co_return fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(system_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    co_return fail(system_text(err));
  }
  UnixSocket sock(ex);
  ec_t ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return fail(ec.message());
  auto core = std::make_shared<StreamCore>();
  core->stream.emplace<UnixSocket>(std::move(sock));
  set_timeouts(*core, req);
  core->verify_tls = req.verify_tls;
  co_return TransportBox(std::make_unique<NetStream>(ex, std::move(core)));
}

// Upgrades the core's TCP socket in place. The two refusals that put the stream back leave the
// connection usable; a failure after them leaves GoneStream in the core, and the socket is closed
// as the local objects go.
asio::awaitable<Result<void>> start_tls_on(std::shared_ptr<StreamCore> core) {
  // The socket has to be moved into the TLS stream, so it is taken out of the variant first.
  // GoneStream marks the gap while the handshake is suspended.
  auto taken = std::exchange(core->stream, AnyStream{GoneStream{}});
  if (std::holds_alternative<UnixSocket>(taken)) {
    core->stream = std::move(taken);
    co_return Result<void>(std::unexpect, NotifyError::transient("TLS over a Unix socket"));
  }
  if (stream_is_tls(taken)) {
    core->stream = std::move(taken);
    co_return Result<void>(std::unexpect, NotifyError::transient("connection already uses TLS"));
  }
  // What is left here is a core without a socket, for example after an earlier upgrade that
  // failed.
  if (!std::holds_alternative<TcpSocket>(taken)) {
    co_return Result<void>(std::unexpect, NotifyError::transient("connection unavailable"));
  }
  auto config = tls_client_config(core->verify_tls);
  if (!config) co_return Result<void>(std::unexpect, NotifyError::transient(config.error()));
  auto name = tls_server_name(core->host);
  if (!name) co_return Result<void>(std::unexpect, std::move(name.error()));
  TlsSocket tls(std::move(std::get<TcpSocket>(taken)), **config);
  // Has to come before the handshake, whose first message carries the server name.
  if (auto applied = apply_server_name(tls.native_handle(), *name, core->verify_tls); !applied) {
    co_return Result<void>(std::unexpect, NotifyError::transient(applied.error()));
  }
  std::string timeout_text = "timed out (TLS handshake)";
  // Replaces the text when the remaining bound is shorter than the I/O time-out, so the error
  // names the limit that really ran out.
  const auto timeout = core->next_timeout(timeout_text);
  const auto start = std::chrono::steady_clock::now();
  auto shaken = co_await with_timeout(
      tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)), timeout);
  // Charged before the result is looked at, so a failed handshake uses up the bound too.
  core->spend(start);
  if (!shaken)
    co_return Result<void>(std::unexpect, NotifyError::transient("TLS handshake: " + timeout_text));
  if (auto [ec] = *shaken; ec) {
    co_return Result<void>(std::unexpect,
                           NotifyError::transient("TLS handshake: " + io_error_from(ec).text()));
  }
  // The core takes over the configuration that the TLS stream was built from, so both are kept for
  // the life of the connection.
  core->tls_config = std::move(*config);
  core->stream.emplace<TlsSocket>(std::move(tls));
  co_return Result<void>{};
}

// Tries the resolved endpoints in order and keeps the first that connects. The connect time-out
// applies to each attempt: three silent addresses at 10 s each can take 30 s. These waits are not
// charged to the exchange's bound, as there is no core yet.
asio::awaitable<Result<TransportBox>> connect_tcp(asio::any_io_executor ex, ConnectRequest req) {
  auto fail = [&](std::string text) {
    return Result<TransportBox>(
        std::unexpect, NotifyError::transient(fmt::format("{}:{}: {}", req.host, req.port, text)));
  };
  auto [rec, results] = co_await resolve_endpoints<tcp>(req.host, req.port);
  if (rec) co_return fail(rec.message());
  std::optional<TcpSocket> connected;
  // Reported as it stands only when the resolver gives no endpoints. Otherwise each failed attempt
  // overwrites it, so the caller sees the last failure.
  std::string kept = fmt::format("cannot resolve {}", req.host);
  for (const auto& endpoint : results) {
    TcpSocket sock(ex);
    auto r = co_await with_timeout(
        sock.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)), req.connect_timeout);
    if (!r) {
      kept = "timed out (connect)";
      continue;
    }
    if (auto [ec] = *r; ec) {
      kept = ec.message();
      continue;
    }
    connected.emplace(std::move(sock));
    break;
  }
  if (!connected) co_return fail(kept);
  auto core = std::make_shared<StreamCore>();
  core->stream.emplace<TcpSocket>(std::move(*connected));
  core->host = req.host;
  // The time-outs must be set before the TLS upgrade below, whose handshake already draws on them.
  set_timeouts(*core, req);
  core->verify_tls = req.verify_tls;
  if (req.tls) {
    auto up = co_await start_tls_on(core);
    if (!up) co_return Result<TransportBox>(std::unexpect, std::move(up.error()));
  }
  co_return TransportBox(std::make_unique<NetStream>(ex, std::move(core)));
}

}  // namespace

// Returns copies, so the result outlives the connection. The chain itself belongs to the SSL
// handle and is not freed here.
std::vector<std::string> tls_peer_chain(AnyStream& s) {
  std::vector<std::string> out;
  SSL* ssl = stream_ssl(s);
  if (ssl == nullptr) return out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // A null pointer makes i2d_X509 allocate the output, which must then go back through
    // OPENSSL_free. A certificate that cannot be encoded is left out, and the others are still
    // returned.
    unsigned char* der = nullptr;
    const int len = i2d_X509(sk_X509_value(chain, i), &der);
    if (len <= 0) continue;
    out.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  return out;
}

std::optional<std::string> tls_channel_binding(AnyStream& s, ChannelBindingKind kind) {
  SSL* ssl = stream_ssl(s);
  if (ssl == nullptr) return std::nullopt;
  if (kind == ChannelBindingKind::TlsExporter) {
    // The exporter binding is given for TLS 1.3 only; on an older version the caller gets nullopt
    // and no other kind in its place.
    if (SSL_version(ssl) != TLS1_3_VERSION) return std::nullopt;
    std::string out(32, '\0');
    static constexpr std::string_view kLabel = "EXPORTER-Channel-Binding";
    // The final 0 says that no context is used, which differs from an empty context in TLS 1.2 and
    // earlier. Both peers must derive the same 32 bytes.
    if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                   kLabel.data(), kLabel.size(), nullptr, 0, 0) != 1) {
      return std::nullopt;
    }
    return out;
  }
  // Each kind other than the exporter is answered from the server's leaf certificate. The get0
  // call lends the pointer, so it must not be freed.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return server_end_point(bytes);
}

// With an I/O time-out of 30 s and 12 s left of a 120 s bound, the result is 12 s and the text
// names 120 s. With 50 s left it is 30 s and the text stays as the caller set it.
Duration StreamCore::next_timeout(std::string& text) const {
  if (wait_left >= io_timeout) return io_timeout;
  text = fmt::format("timed out (the exchange's bound of {:g} s)",
                     std::chrono::duration<double>(wait_bound).count());
  return std::max(wait_left, Duration::zero());
}

void StreamCore::spend(std::chrono::steady_clock::time_point start) {
  // May go below zero when a wait ends a little late: 5 s left minus 5.2 s gives -0.2 s, which
  // next_timeout raises to zero.
  wait_left -= std::chrono::steady_clock::now() - start;
}

NetStream::~NetStream() = default;

// Reads into the core's buffer instead of the caller's span, because an abandoned operation may
// still write there after the caller's memory is gone. Reads must not overlap, since they share
// that buffer.
Task<IoResult<std::size_t>> NetStream::read(std::span<char> buffer) {
  std::string timeout_text = "timed out (receive)";
  const auto timeout = core_->next_timeout(timeout_text);
  if (timeout <= Duration::zero())
    co_return std::unexpected(IoError{IoErrorKind::TimedOut, std::move(timeout_text)});
  // At most 65536 bytes per call, so a larger span is filled only in part and the caller has to
  // read on.
  const std::size_t max = std::min<std::size_t>(buffer.size(), 1 << 16);
  if (core_->buffer.size() < max) core_->buffer.resize(max);
  // Taken after the resize, which may move the buffer's memory.
  const auto into = asio::buffer(core_->buffer.data(), max);
  std::shared_ptr<void> owner = core_;
  const auto start = std::chrono::steady_clock::now();
  auto n = co_await stream_read(ex_, std::move(owner), core_->stream, into, timeout, timeout_text);
  core_->spend(start);
  if (n && *n > 0) std::memcpy(buffer.data(), core_->buffer.data(), *n);
  co_return n;
}

Task<IoResult<void>> NetStream::write(std::string_view bytes) {
  std::string timeout_text = "timed out (send)";
  const auto timeout = core_->next_timeout(timeout_text);
  if (timeout <= Duration::zero())
    co_return std::unexpected(IoError{IoErrorKind::TimedOut, std::move(timeout_text)});
  // The operation gets its own copy, so the caller's bytes need not outlive a task that is
  // destroyed during the write.
  std::string copy(bytes);
  std::shared_ptr<void> owner = core_;
  const auto start = std::chrono::steady_clock::now();
  auto written = co_await stream_write(ex_, std::move(owner), core_->stream, std::move(copy),
                                       timeout, timeout_text);
  core_->spend(start);
  co_return written;
}

// Asio's TLS stream hands every record to the socket within the write that made it, so there
// is nothing buffered to flush and nothing that could wait on the peer.
Task<IoResult<void>> NetStream::flush() { co_return IoResult<void>{}; }

// No read or write may be in flight, as the upgrade moves the stream out of the core. The
// coroutine holds its own reference to the core, so the core outlives this object if need be.
Task<Result<void>> NetStream::start_tls() {
  co_return co_await await_asio(ex_, start_tls_on(core_));
}

bool NetStream::is_tls() const { return stream_is_tls(core_->stream); }

std::optional<std::string> NetStream::channel_binding(ChannelBindingKind kind) {
  return tls_channel_binding(core_->stream, kind);
}

std::vector<std::string> NetStream::peer_chain() const { return tls_peer_chain(core_->stream); }

std::string NetStream::tls_version() const {
  SSL* ssl = stream_ssl(core_->stream);
  return ssl ? SSL_get_version(ssl) : "";
}

Task<Result<TransportBox>> connect_stream(asio::any_io_executor ex, ConnectRequest request) {
  // A Unix path wins over host and port. The request is moved into the connector's coroutine,
  // which keeps it alive across its waits.
  if (request.unix_path) co_return co_await await_asio(ex, connect_unix(ex, std::move(request)));
  co_return co_await await_asio(ex, connect_tcp(ex, std::move(request)));
}

}  // namespace tidewing::runtime
