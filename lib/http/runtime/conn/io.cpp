#include "http/runtime/conn/io.hpp"

namespace tidewing::runtime {

IoError io_error_from(const boost::system::error_code& ec) {
  namespace err = asio::error;
  IoErrorKind kind = IoErrorKind::Other;
  std::string message = ec.message();
  if (ec == err::connection_reset) {
    kind = IoErrorKind::ConnectionReset;
  } else if (ec == err::connection_aborted) {
    kind = IoErrorKind::ConnectionAborted;
  } else if (ec == err::broken_pipe) {
    kind = IoErrorKind::BrokenPipe;
  } else if (ec == err::interrupted) {
    kind = IoErrorKind::Interrupted;
  } else if (ec == err::timed_out) {
    kind = IoErrorKind::TimedOut;
  } else if (ec == ssl::error::stream_truncated) {
    kind = IoErrorKind::UnexpectedEof;
    message = "peer closed connection without sending TLS close_notify";
  }
  return IoError{kind, std::move(message)};
}

bool stream_is_tls(const AnyStream& s) {
  return std::holds_alternative<TlsSocket>(s) || std::holds_alternative<TlsInTls>(s);
}

bool stream_gone(const AnyStream& s) { return std::holds_alternative<GoneStream>(s); }

SSL* stream_ssl(AnyStream& s) {
  if (auto* t = std::get_if<TlsSocket>(&s)) return t->native_handle();
  if (auto* t = std::get_if<TlsInTls>(&s)) return t->native_handle();
  return nullptr;
}


namespace {

const IoError kUnavailable{IoErrorKind::Other, "connection unavailable"};

using IoTuple = std::tuple<boost::system::error_code, std::size_t>;

asio::awaitable<IoTuple> read_some(GoneStream&, asio::mutable_buffer) {
  co_return IoTuple{asio::error::make_error_code(asio::error::not_connected), 0};
}
template <class S>
asio::awaitable<IoTuple> read_some(S& stream, asio::mutable_buffer buf) {
  co_return co_await stream.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
}
asio::awaitable<IoTuple> write_all(GoneStream&, asio::const_buffer) {
  co_return IoTuple{asio::error::make_error_code(asio::error::not_connected), 0};
}
template <class S>
asio::awaitable<IoTuple> write_all(S& stream, asio::const_buffer buf) {
  co_return co_await asio::async_write(stream, buf, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> timed_read(AnyStream& s, asio::mutable_buffer buf,
                                                  Duration timeout, std::string_view timeout_text) {
  if (stream_gone(s)) co_return std::unexpected(kUnavailable);
  auto op = std::visit([buf](auto& stream) { return read_some(stream, buf); }, s);
  auto r = co_await with_timeout(std::move(op), timeout);
  if (!r) co_return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(timeout_text)});
  auto [ec, n] = *r;
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(io_error_from(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> timed_write(AnyStream& s, asio::const_buffer buf, Duration timeout,
                                            std::string_view timeout_text) {
  if (stream_gone(s)) co_return std::unexpected(kUnavailable);
  auto op = std::visit([buf](auto& stream) { return write_all(stream, buf); }, s);
  auto r = co_await with_timeout(std::move(op), timeout);
  if (!r) co_return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(timeout_text)});
  auto [ec, n] = *r;
  if (ec) co_return std::unexpected(io_error_from(ec));
  if (n < buf.size()) co_return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
  co_return IoResult<void>{};
}

}  // namespace tidewing::runtime
