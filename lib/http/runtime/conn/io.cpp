#include "http/runtime/conn/io.hpp"

#include <atomic>

#include "base/overloaded.hpp"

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

// One read or write in flight, shared by its two completion handlers (the operation's and
// the timer's) and the awaiter.
struct DirectOp {
  enum class Phase : int { Starting, Suspended, Done, Abandoned };

  explicit DirectOp(const asio::any_io_executor& ex) : timer(ex) {}

  asio::steady_timer timer;
  std::shared_ptr<void> owner;
  AnyStream* stream = nullptr;
  std::string bytes;  // what a write sends
  boost::system::error_code ec;
  std::size_t transferred = 0;
  bool finished = false;
  bool timed_out = false;
  std::atomic<Phase> phase{Phase::Starting};
  Resumer resumer;

  void finish(const boost::system::error_code& e, std::size_t n) {
    finished = true;
    ec = e;
    transferred = n;
    timer.cancel();
    if (phase.exchange(Phase::Done, std::memory_order_acq_rel) == Phase::Suspended) resumer();
  }
};

// Cancels what is pending on the stream's socket (TLS layers complete with it).
void cancel_stream(AnyStream& s) {
  boost::system::error_code ignored;
  std::visit(
      overloaded{[](GoneStream&) {}, [&](auto& stream) { stream.lowest_layer().cancel(ignored); }},
      s);
}

template <class Start>
class DirectAwaiter {
 public:
  // `deferred`: the operation starts from the loop's queue, after the handlers that are ready
  // now, instead of at once (see stream_write).
  DirectAwaiter(asio::any_io_executor ex, std::shared_ptr<DirectOp> op, Duration timeout,
                Start start, bool deferred = false)
      : ex_(std::move(ex)),
        op_(std::move(op)),
        timeout_(timeout),
        start_(std::move(start)),
        deferred_(deferred) {}
  DirectAwaiter(const DirectAwaiter&) = delete;
  DirectAwaiter& operator=(const DirectAwaiter&) = delete;
  ~DirectAwaiter() {
    auto expected = DirectOp::Phase::Suspended;
    if (op_->phase.compare_exchange_strong(expected, DirectOp::Phase::Abandoned,
                                           std::memory_order_acq_rel)) {
      // The loop owns the socket: the cancellation runs there.
      asio::post(ex_, [op = op_] {
        op->timer.cancel();
        if (!op->finished) cancel_stream(*op->stream);
      });
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    op_->resumer = Resumer(h);
    // Asio never runs a completion handler inside the call that starts its operation.
    op_->phase.store(DirectOp::Phase::Suspended, std::memory_order_release);
    op_->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
    // The timer's handler holds the operation weakly, so a finished operation (and with it the
    // socket of a connection that is done) is released at once, not when the cancelled wait
    // comes round on the loop.
    op_->timer.async_wait(
        [weak = std::weak_ptr<DirectOp>(op_)](const boost::system::error_code& ec) {
          const auto op = weak.lock();
          if (ec || !op || op->finished) return;
          op->timed_out = true;
          cancel_stream(*op->stream);
        });
    if (!deferred_) {
      start_(op_);
      return;
    }
    asio::post(ex_, [op = op_, start = std::move(start_)]() mutable {
      if (op->phase.load(std::memory_order_acquire) != DirectOp::Phase::Abandoned) start(op);
    });
  }
  void await_resume() const noexcept {}

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<DirectOp> op_;
  Duration timeout_;
  Start start_;
  bool deferred_;
};

std::shared_ptr<DirectOp> new_op(const asio::any_io_executor& ex, std::shared_ptr<void> owner,
                                 AnyStream& s) {
  auto op = std::make_shared<DirectOp>(ex);
  op->owner = std::move(owner);
  op->stream = &s;
  return op;
}

IoError timed_out_error(std::string_view text) {
  return IoError{IoErrorKind::TimedOut, std::string(text)};
}

}  // namespace

Task<IoResult<std::size_t>> stream_read(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                        AnyStream& s, asio::mutable_buffer buf, Duration timeout,
                                        std::string_view timeout_text) {
  if (stream_gone(s)) co_return std::unexpected(kUnavailable);
  auto op = new_op(ex, std::move(owner), s);
  auto start = [buf](const std::shared_ptr<DirectOp>& o) {
    std::visit(overloaded{[](GoneStream&) {},
                          [&](auto& stream) {
                            stream.async_read_some(buf, [o](const boost::system::error_code& ec,
                                                            std::size_t n) { o->finish(ec, n); });
                          }},
               *o->stream);
  };
  // Named: awaited temporaries are not safe with every compiler we build on.
  DirectAwaiter awaiter(ex, op, timeout, std::move(start));
  co_await awaiter;
  if (op->timed_out) co_return std::unexpected(timed_out_error(timeout_text));
  if (op->ec == asio::error::eof) co_return std::size_t{0};
  if (op->ec) co_return std::unexpected(io_error_from(op->ec));
  co_return op->transferred;
}

Task<IoResult<void>> stream_write(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                  AnyStream& s, std::string bytes, Duration timeout,
                                  std::string_view timeout_text) {
  if (stream_gone(s)) co_return std::unexpected(kUnavailable);
  auto op = new_op(ex, std::move(owner), s);
  op->bytes = std::move(bytes);
  const std::size_t size = op->bytes.size();
  auto start = [](const std::shared_ptr<DirectOp>& o) {
    std::visit(overloaded{[](GoneStream&) {},
                          [&](auto& stream) {
                            asio::async_write(stream, asio::buffer(o->bytes),
                                              [o](const boost::system::error_code& ec,
                                                  std::size_t n) { o->finish(ec, n); });
                          }},
               *o->stream);
  };
  // A write waits for the handlers that are ready now: the requests that many deliveries make
  // in one turn of the loop then leave together, and a peer that went idle is woken once for
  // them rather than once for each.
  DirectAwaiter awaiter(ex, op, timeout, std::move(start), true);
  co_await awaiter;
  if (op->timed_out) co_return std::unexpected(timed_out_error(timeout_text));
  if (op->ec) co_return std::unexpected(io_error_from(op->ec));
  if (op->transferred < size)
    co_return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
  co_return IoResult<void>{};
}

Task<boost::system::error_code> stream_run(asio::any_io_executor ex, std::shared_ptr<void> owner,
                                           AnyStream& s, Duration timeout, StreamStart start,
                                           bool deferred) {
  if (stream_gone(s)) co_return asio::error::not_connected;
  auto op = new_op(ex, std::move(owner), s);
  auto begin = [start = std::move(start)](const std::shared_ptr<DirectOp>& o) mutable {
    start(*o->stream,
          [o](const boost::system::error_code& ec, std::size_t n) { o->finish(ec, n); });
  };
  // Named: awaited temporaries are not safe with every compiler we build on.
  DirectAwaiter awaiter(ex, op, timeout, std::move(begin), deferred);
  co_await awaiter;
  if (op->timed_out) co_return asio::error::timed_out;
  co_return op->ec;
}

}  // namespace tidewing::runtime
