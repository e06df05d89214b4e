/*
 * Sends one datagram to a UDP host or a Unix socket path, with a fresh socket for each send that
 * closes when the coroutine ends. send_datagram_op picks the sender by the target's type, and
 * failures come back as transient errors.
 */
#include "http/runtime/datagram.hpp"

#include <fmt/format.h>

#include "http/runtime/resolve.hpp"

namespace tidewing::runtime {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

Result<void> fail(std::string text) {
  return Result<void>(std::unexpect, NotifyError::transient(std::move(text)));
}

// The payload is taken by value, so its bytes stay in the coroutine frame until the send
// completes.
asio::awaitable<Result<void>> send_udp(std::string payload, UdpTarget target) {
  auto ex = co_await asio::this_coro::executor;
  auto [rec, results] = co_await resolve_endpoints<udp>(target.host, target.port);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail(fmt::format("cannot resolve {}", target.host));
  // Only the first address is tried; there is no fallback to the others.
  const udp::endpoint to = results.front();
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  // Port 0 lets the system choose the source port, in the address family of the target.
  if (!ec) sock.bind(udp::endpoint(to.protocol(), 0), ec);
  if (ec) co_return fail(ec.message());
  auto [sec, n] =
      co_await sock.async_send_to(asio::buffer(payload), to, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (sec) co_return fail(sec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_unix(std::string payload, UnixDatagramTarget target) {
  auto ex = co_await asio::this_coro::executor;
  using proto = asio::local::datagram_protocol;
  proto::socket sock(ex);
  boost::system::error_code ec;
  sock.open(proto(), ec);
  if (ec) co_return fail(ec.message());
  // This also refuses a leading NUL, so abstract socket names cannot be used here.
  if (target.path.find('\0') != std::string::npos) {
    co_return fail("paths must not contain interior null bytes");
  }
  // 107 bytes and the terminating NUL fill Linux's 108-byte sun_path. Checked first because the
  // endpoint's constructor throws on a longer path.
  if (target.path.size() > 107) co_return fail("path must be shorter than SUN_LEN");
  const proto::endpoint to(target.path);
  auto [sec, n] =
      co_await sock.async_send_to(asio::buffer(payload), to, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (sec) co_return fail(sec.message());
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> send_datagram_op(DatagramRequest request) {
  if (auto* u = std::get_if<UdpTarget>(&request.target)) {
    co_return co_await send_udp(std::move(request.payload), std::move(*u));
  }
  co_return co_await send_unix(std::move(request.payload),
                               std::move(std::get<UnixDatagramTarget>(request.target)));
}

}  // namespace tidewing::runtime
