#include "serve/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "http/runtime/bridge.hpp"
#include "serve/router.hpp"
#include "serve/server_core.hpp"

namespace tidewing::app::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLog = "tidewing::serve";

// The server's connections are plain TCP.
tcp::socket& tcp_of(runtime::AnyStream& s) { return std::get<runtime::TcpSocket>(s); }

// Runs one of Beast's operations on the connection under `timeout` (a time-out is
// `timed_out`, and cancels it); `owner` keeps what the operation touches alive until it has
// wound down. The plumbing of the runtime's own reads, without a coroutine of Asio's.
Task<beast::error_code> on_conn(std::shared_ptr<void> owner, Conn& conn, Duration timeout,
                                runtime::StreamStart start, bool deferred = false) {
  co_return co_await runtime::stream_run(conn.ex, std::move(owner), conn.stream, timeout,
                                         std::move(start), deferred);
}

// An answer being written: the message and Beast's serializer over it, kept with the
// connection until the write has wound down.
template <class Body>
struct Outgoing {
  Outgoing(std::shared_ptr<Conn> c, http::response<Body> m)
      : conn(std::move(c)), message(std::move(m)), serializer(message) {}
  std::shared_ptr<Conn> conn;
  http::response<Body> message;
  http::response_serializer<Body> serializer;
};

// With `head_only`, the message's header alone (the body of a HEAD answer is left out, a
// stream's chunks follow as they come). False when the write failed.
template <class Body>
Task<bool> write_message(Duration timeout, std::shared_ptr<Conn> conn, http::response<Body> message,
                         bool head_only) {
  Conn& c = *conn;
  auto out = std::make_shared<Outgoing<Body>>(std::move(conn), std::move(message));
  auto start = [out, head_only](runtime::AnyStream& s, runtime::StreamHandler done) {
    if (head_only)
      http::async_write_header(tcp_of(s), out->serializer, std::move(done));
    else
      http::async_write(tcp_of(s), out->serializer, std::move(done));
  };
  // Deferred like the runtime's writes: the answers ready in one turn of the loop leave
  // together.
  const auto ec = co_await on_conn(out, c, timeout, std::move(start), true);
  co_return !ec;
}

// A refusal of the request as a whole (400 or 501); the connection closes after it.
Task<bool> write_refusal(Core& core, std::shared_ptr<Conn> conn, std::uint16_t status) {
  ApiResponse r = text_response(status, status == 501 ? "Not Implemented" : "Bad Request");
  co_return co_await write_answer(core, std::move(conn), r, false, true);
}

Task<bool> write_continue(Core& core, std::shared_ptr<Conn> conn) {
  http::response<http::empty_body> message(http::status::continue_, 11);
  co_return co_await write_message(core.shared.settings.worker_timeout, std::move(conn),
                                   std::move(message), false);
}

// Reads on into the body of the request being served.
Task<beast::error_code> read_some(std::shared_ptr<Conn> conn, Duration timeout) {
  Conn& c = *conn;
  auto start = [&c](runtime::AnyStream& s, runtime::StreamHandler done) {
    http::async_read_some(tcp_of(s), c.buffer, *c.parser, std::move(done));
  };
  co_return co_await on_conn(std::move(conn), c, timeout, std::move(start));
}

// Takes the permits due for the body read so far, when it has no declared length.
bool charge_body(Core& core, const Parser& parser, std::uint64_t& charged) {
  const std::uint64_t size = parser.get().body().size();
  const std::uint64_t due =
      size > kNoLengthReservation ? (size - kNoLengthReservation + 1023) / 1024 : 0;
  while (charged < due) {
    if (!core.budget.take(1)) return false;
    ++charged;
  }
  return true;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The status that refuses a request whose framing a front proxy and this server could read
// differently, or that this server cannot decode; none for a request it takes. 400 for:
// Content-Length beside Transfer-Encoding; lengths that differ; Transfer-Encoding in HTTP/1.0;
// a final coding that is not the bare token chunked; chunked twice; a coding that is not a
// token; no Host field in HTTP/1.1, or more than one. 501 for a valid coding before the final
// chunked: this server decodes none.
std::optional<std::uint16_t> framing_refusal(const Parser& parser) {
  const auto& message = parser.get();
  std::optional<std::string_view> length;
  std::vector<std::string> codings;  // the names of every Transfer-Encoding field, in order
  bool te = false, bad_coding = false, last_has_parameters = false;
  std::size_t hosts = 0;
  for (const auto& field : message) {
    const auto name = utf8::to_ascii_lower(std::string(field.name_string()));
    const std::string_view value = utf8::trim_ows(field.value());
    if (name == "content-length") {
      if (length && *length != value) return 400;
      length = value;
    } else if (name == "transfer-encoding") {
      te = true;
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const std::string_view item = utf8::trim_ows(value.substr(at, comma - at));
        at = comma + 1;
        if (item.empty()) continue;  // an empty list element counts for nothing
        const std::string_view coding = utf8::trim_ows(item.substr(0, item.find(';')));
        if (coding.empty() || !std::all_of(coding.begin(), coding.end(), is_token_char))
          bad_coding = true;
        codings.push_back(utf8::to_ascii_lower(coding));
        last_has_parameters = coding.size() != item.size();
      }
    } else if (name == "host") {
      ++hosts;
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return 400;
  if (!te) return std::nullopt;
  if (length || message.version() < 11 || bad_coding || codings.empty() ||
      codings.back() != "chunked" || last_has_parameters || !parser.chunked())
    return 400;
  codings.pop_back();
  if (std::find(codings.begin(), codings.end(), "chunked") != codings.end()) return 400;
  if (!codings.empty()) return 501;
  return std::nullopt;
}

// Reads the next request's head under one time-out for the whole head.
Task<beast::error_code> read_head(std::shared_ptr<Conn> conn, Duration timeout) {
  Conn& c = *conn;
  auto read = [&c](runtime::AnyStream& s, runtime::StreamHandler done) {
    http::async_read_header(tcp_of(s), c.buffer, *c.parser, std::move(done));
  };
  co_return co_await on_conn(std::move(conn), c, timeout, std::move(read));
}

// A read of the head that found no whole head for a reason other than its bytes: the client
// left or went quiet, or the connection failed. Nothing is answered then.
bool head_missing(const beast::error_code& ec) {
  const bool parse_error =
      ec.category() == http::make_error_code(http::error::bad_method).category();
  return !parse_error || ec == http::error::end_of_stream || ec == http::error::partial_message;
}

Head head_of(const Parser& parser) {
  const auto& message = parser.get();
  Head head;
  head.fields = &message.base();
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.keep_alive = message.keep_alive();
  const auto expect = raw_header(head, "expect");
  head.expect_continue = expect && utf8::iequals(trim_text(*expect), "100-continue");
  // Beast has taken the field as a list of equal decimals; a list of more than one reads as no
  // declared length here.
  if (auto cl = raw_header(head, "content-length")) head.content_length = text_to_u64(*cl);
  head.has_body = (parser.content_length() && *parser.content_length() > 0) || parser.chunked();
  return head;
}

}  // namespace

Task<bool> write_answer(Core& core, std::shared_ptr<Conn> conn, ApiResponse& r, bool head_only,
                        bool close) {
  http::response_header<> head;
  head.version(11);
  head.result(r.status);
  if (!r.content_type.empty()) head.set(http::field::content_type, r.content_type);
  if (r.stream)
    head.set(http::field::transfer_encoding, "chunked");
  else
    head.set(http::field::content_length, std::to_string(r.body.size()));
  for (const auto& [n, v] : r.extra_headers) head.insert(n, v);
  if (close) head.insert(http::field::connection, "close");
  const Duration timeout = core.shared.settings.worker_timeout;
  if (head_only || r.stream) {
    http::response<http::empty_body> message(std::move(head));
    co_return co_await write_message(timeout, std::move(conn), std::move(message), true);
  }
  http::response<http::string_body> message(std::move(head), std::move(r.body));
  co_return co_await write_message(timeout, std::move(conn), std::move(message), false);
}

Task<std::optional<Head>> next_head(Core& core, std::shared_ptr<Conn> conn) {
  conn->parser.emplace();
  Parser& parser = *conn->parser;
  parser.eager(false);
  parser.header_limit(65536);
  // The body's own limit is set when the body is read; a declared length is judged there.
  parser.body_limit(boost::none);
  // One time-out for the whole head, counted from the wait for its first bytes.
  const auto ec = co_await read_head(conn, core.shared.settings.worker_timeout);
  if (ec && head_missing(ec)) co_return std::nullopt;
  if (ec) {
    log::debug(kLog, "connection: {}", ec.message());
    (void)co_await write_refusal(core, conn, 400);
    co_return std::nullopt;
  }
  if (const auto refused = framing_refusal(parser)) {
    (void)co_await write_refusal(core, conn, *refused);
    co_return std::nullopt;
  }
  co_return head_of(parser);
}

std::optional<std::string_view> raw_header(const Head& head, std::string_view name) {
  const auto it = head.fields->find(name);
  if (it == head.fields->end()) return std::nullopt;
  return std::string_view(it->value());
}

Task<std::expected<std::string, ApiResponse>> read_body(Core& core, std::shared_ptr<Conn> conn,
                                                        const Head& head, std::uint64_t& charged) {
  auto failed = [](std::uint16_t status, std::string_view why) {
    return add_header(
        text_response(status, fmt::format("Failed to buffer the request body: {}", why)),
        "Connection", "close");
  };
  if (!head.has_body) co_return std::string();
  Parser& parser = *conn->parser;
  const std::uint64_t limit = core.limits.body_limit;
  if (parser.content_length() && *parser.content_length() > limit)
    co_return std::unexpected(failed(413, "length limit exceeded"));
  parser.body_limit(limit);
  if (head.expect_continue && !co_await write_continue(core, conn))
    co_return std::unexpected(failed(400, "failed to read the body"));
  while (!parser.is_done()) {
    const auto ec = co_await read_some(conn, core.shared.settings.worker_timeout);
    if (ec == http::error::body_limit)
      co_return std::unexpected(failed(413, "length limit exceeded"));
    if (ec) co_return std::unexpected(failed(400, "failed to read the body"));
    if (!head.content_length && !charge_body(core, parser, charged))
      co_return std::unexpected(busy_response());
  }
  co_return std::move(parser.get().body());
}

Task<bool> write_all(Core& core, std::shared_ptr<Conn> conn, std::string bytes) {
  std::shared_ptr<void> owner = conn;
  auto w = co_await runtime::stream_write(conn->ex, owner, conn->stream, std::move(bytes),
                                          core.shared.settings.worker_timeout, "");
  co_return w.has_value();
}

}  // namespace tidewing::app::serve
