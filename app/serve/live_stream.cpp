/*
 * Drains a stream channel into one HTTP connection as a chunked body. Whoever fills the channel
 * triggers its waker, which cancels the timer the loop sleeps on, so a new message cuts the wait
 * short. A failed write ends the loop at once with false.
 */
#include "serve/live_stream.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string_view>

#include "http/runtime/bridge.hpp"
#include "serve/connection.hpp"
#include "serve/notify_run.hpp"

namespace tidewing::app::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Beast's chunk coding, in one string that the write owns.
std::string chunk(std::string_view data) {
  return beast::buffers_to_string(http::make_chunk(asio::buffer(data.data(), data.size())));
}

}  // namespace

Task<bool> write_stream(Core& core, std::shared_ptr<Conn> conn, std::shared_ptr<StreamBody> body) {
  auto timer = std::make_shared<asio::steady_timer>(conn->ex);
  // The cancel is posted to the connection's executor, so the sending thread does not touch the
  // timer itself.
  body->channel->set_waker(
      [timer, ex = conn->ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  const auto quiet = std::chrono::seconds(kHeartbeatSeconds);
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    StreamChannel::Batch batch = body->channel->take();
    if (!batch.messages.empty()) {
      std::string out;
      for (const auto& m : batch.messages) out += chunk(m);
      if (!co_await write_all(core, conn, std::move(out))) co_return false;
      last = std::chrono::steady_clock::now();
      continue;
    }
    // Looked at only when nothing was queued: a batch with both messages and the closed flag is
    // written first, and the next take ends the loop.
    if (batch.closed) break;
    if (std::chrono::steady_clock::now() >= last + quiet) {
      if (!co_await write_all(core, conn, chunk(sse_comment("heartbeat")))) co_return false;
      last = std::chrono::steady_clock::now();
      continue;
    }
    // A cancelled wait is no failure: its result is dropped and the loop looks at channel and
    // clock again.
    timer->expires_at(last + quiet);
    (void)co_await runtime::await_asio(conn->ex,
                                       timer->async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return co_await write_all(core, conn, beast::buffers_to_string(http::make_chunk_last()));
}

}  // namespace tidewing::app::serve
