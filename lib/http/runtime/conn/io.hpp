// Asio stream plumbing shared by the stream connections and the HTTP client's connections:
// the closed set of stream kinds, reads and writes under a time-out, and the mapping of Asio's
// error codes onto the library's I/O error kinds.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/task.hpp"
#include "http/runtime/tls.hpp"
#include "http/transport.hpp"

namespace tidewing::runtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TcpSocket = tcp::socket;
using TlsSocket = ssl::stream<TcpSocket>;
using TlsInTls = ssl::stream<TlsSocket>;  // TLS to the target through a TLS proxy tunnel
using UnixSocket = asio::local::stream_protocol::socket;
struct GoneStream {};

using AnyStream = std::variant<GoneStream, TcpSocket, TlsSocket, TlsInTls, UnixSocket>;

IoError io_error_from(const boost::system::error_code& ec);

bool stream_is_tls(const AnyStream& s);
bool stream_gone(const AnyStream& s);
// The SSL handle of a TLS stream (the outermost layer), null otherwise.
SSL* stream_ssl(AnyStream& s);

// One read of at most buf.size() bytes under `timeout` (0 at end of stream), and a write of
// all bytes under one `timeout`; a time-out fails with the TimedOut kind and `timeout_text`
// (empty: "timed out"). Both start straight from Asio's completion handlers with one timer
// each (no coroutine frames, spawns or parallel groups on the way). `owner` keeps the stream
// and the memory of `buf` alive until the operation has wound down, also when the awaiting
// task is destroyed meanwhile, which cancels the operation.
Task<IoResult<std::size_t>> stream_read(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                        AnyStream& s, asio::mutable_buffer buf, Duration timeout,
                                        std::string_view timeout_text);
Task<IoResult<void>> stream_write(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                  AnyStream& s, std::string bytes, Duration timeout,
                                  std::string_view timeout_text);

// One operation of the caller's on the stream (Beast's HTTP reads and writes, say) under
// `timeout`, on the same plumbing as stream_read: `start` starts it on the stream with the
// completion handler it is given; at expiry the stream's socket is cancelled. The operation's
// error code, `timed_out` at expiry. `owner` keeps the stream and whatever the operation
// touches alive until it has wound down. `deferred`: a write that waits for the handlers
// ready now, as stream_write does.
// It exists because awaiting each of Beast's operations in an Asio coroutine against a timer
// (with_timeout below) doubled the server's CPU time per request. And its time-out cancels the
// operation rather than closing the socket, so the connection that owns the socket can still
// answer on it (a body that stopped arriving gets its 400) and closes it itself.
using StreamHandler = std::move_only_function<void(const boost::system::error_code&, std::size_t)>;
using StreamStart = std::move_only_function<void(AnyStream& s, StreamHandler done)>;
Task<boost::system::error_code> stream_run(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                           AnyStream& s, Duration timeout, StreamStart start,
                                           bool deferred = false);

// Runs `op` (an awaitable of std::tuple<error_code, ...>) against a timer; nullopt on expiry.
template <class R>
asio::awaitable<std::optional<R>> with_timeout(asio::awaitable<R> op, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace tidewing::runtime
