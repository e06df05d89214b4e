#include "serve/server.hpp"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "http/runtime/bridge.hpp"
#include "http/runtime/conn/io.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "logging.hpp"
#include "serve/blocking.hpp"
#include "serve/filters.hpp"
#include "serve/key_access.hpp"
#include "serve/metrics.hpp"
#include "serve/notify_run.hpp"
#include "serve/prune.hpp"
#include "serve/router.hpp"
#include "serve/stream.hpp"

namespace tidewing::app::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLog = "tidewing::serve";
constexpr std::size_t kReadChunk = 16384;
constexpr std::uint64_t kNoLengthReservation = 1048576;

// A count of permits taken without waiting.
class Permits {
 public:
  explicit Permits(std::uint64_t n) : free_(n) {}
  bool take(std::uint64_t n) {
    std::uint64_t now = free_.load();
    while (now >= n)
      if (free_.compare_exchange_weak(now, now - n)) return true;
    return false;
  }
  void give(std::uint64_t n) { free_ += n; }

 private:
  std::atomic<std::uint64_t> free_;
};

struct Conn {
  explicit Conn(tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}
  asio::any_io_executor ex;  // the worker loop the connection lives on
  runtime::AnyStream stream;
  std::string chunk = std::string(kReadChunk, '\0');
  std::string pending;
  std::string remote;
  PlatformHandle platform;  // the loop's
  bool idle = true;
};

// One worker: an event loop driven by one thread. A connection, its handlers and what they
// start stay on the loop that took it, so nothing of a connection is touched by two threads.
struct Loop {
  runtime::Runtime* runtime = nullptr;  // the command's own for loop 0
  std::unique_ptr<runtime::Runtime> owned;
  PlatformHandle platform;
  std::atomic<std::size_t> live{0};
  std::set<std::shared_ptr<Conn>> conns;  // touched only on the loop's thread
  // Keeps a worker loop's thread in its event loop while it has nothing to do, until the
  // server has stopped and nothing is left to serve.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct Core {
  Core(ServerState state, runtime::Runtime& rt)
      : limits(derived_limits(state.attach_size_bytes)),
        requests(state.requests_in_progress),
        budget(limits.budget_permits),
        ex(rt.impl().io.get_executor()),
        settled(std::make_shared<asio::steady_timer>(ex)) {
    streams.max = state.streams_admitted;
    shared.settings = std::move(state);
    const ServerState& s = shared.settings;
    shared.store = std::make_unique<ConfigStore>(
        rt.impl(), StoreLayout{s.config_dir, s.secret_key, s.stateful_mode});
    shared.platform = runtime::new_platform(rt);
    shared.fetch_policy = std::make_shared<ServerFetchPolicy>(s.attach_allow, s.attach_reject);
    std::array<std::uint8_t, 32> secret{};
    system_env()->fill_random(secret);
    shared.server_secret.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
  }
  SharedState shared;
  MetricsRegistry metrics;
  StreamAdmission streams;
  BodyLimits limits;
  Permits requests;
  Permits budget;
  asio::any_io_executor ex;
  // Waited on by the stop, on the command's loop, until nothing runs any more.
  std::shared_ptr<asio::steady_timer> settled;
  std::atomic<bool> stopping{false};
  std::atomic<bool> pruning{false};
  std::vector<std::unique_ptr<Loop>> loops;

  // From any thread, after a connection, a stream worker or the clean-up ended: once the
  // server stops, the waiting stop looks again. Expiring the timer, not cancelling its wait,
  // so that a call just before the wait begins is not lost.
  void wake() {
    if (!stopping) return;
    asio::post(ex, [t = std::weak_ptr<asio::steady_timer>(settled)] {
      if (auto timer = t.lock()) timer->expires_after(asio::steady_timer::duration::zero());
    });
  }
};

// A header value read as an unsigned 64-bit length (visible ASCII, one optional "+").
std::optional<std::uint64_t> declared_length(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  v = trim_text(v);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct Head {
  std::string method;
  std::string target;
  HeaderList headers;  // lower-case names, raw bytes
  bool keep_alive = true;
  bool has_body = false;
  bool expect_continue = false;
  std::optional<std::uint64_t> content_length;
};

std::optional<std::string_view> raw_header(const Head& h, std::string_view name) {
  for (const auto& [n, v] : h.headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

struct Answer {
  ApiResponse response;
  bool close = false;
  bool streamed = false;
};

// The bytes Beast's serializer writes for `message`; with `head_only`, its header alone.
template <class Body>
std::string wire_bytes(http::response<Body>& message, bool head_only) {
  http::response_serializer<Body> sr(message);
  sr.split(head_only);
  std::string out;
  beast::error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      const std::size_t n = beast::buffer_bytes(buffers);
      const std::size_t at = out.size();
      out.resize(at + n);
      asio::buffer_copy(asio::buffer(out.data() + at, n), buffers);
      sr.consume(n);
    });
  }
  return out;
}

// An answer on the wire: the content type, the length (or the chunked coding of a stream),
// the answer's own headers in their order and "Connection: close" when the connection ends
// after it; then the body, which is taken from `r`, unless the request was HEAD or the body
// is streamed (its chunks follow as they come).
std::string answer_bytes(ApiResponse& r, bool head_only, bool close) {
  http::response_header<> head;
  head.version(11);
  head.result(r.status);
  if (!r.content_type.empty()) head.set(http::field::content_type, r.content_type);
  if (r.stream)
    head.set(http::field::transfer_encoding, "chunked");
  else
    head.set(http::field::content_length, std::to_string(r.body.size()));
  bool has_close = false;
  for (const auto& [n, v] : r.extra_headers) {
    head.insert(n, v);
    has_close = has_close || (utf8::iequals(n, "connection") && utf8::iequals(v, "close"));
  }
  if (close && !has_close) head.insert(http::field::connection, "close");
  if (head_only || r.stream) {
    http::response<http::empty_body> message(std::move(head));
    return wire_bytes(message, true);
  }
  http::response<http::string_body> message(std::move(head), std::move(r.body));
  return wire_bytes(message, false);
}

std::string continue_bytes() {
  http::response<http::empty_body> message(http::status::continue_, 11);
  return wire_bytes(message, true);
}

std::string chunk(std::string_view data) {
  return beast::buffers_to_string(http::make_chunk(asio::buffer(data.data(), data.size())));
}

// A refusal of the request as a whole (400 or 501); the connection closes after it.
std::string refusal_bytes(std::uint16_t status) {
  ApiResponse r = text_response(status, status == 501 ? "Not Implemented" : "Bad Request");
  return answer_bytes(r, false, true);
}

Task<bool> write_all(Core& core, std::shared_ptr<Conn> conn, std::string bytes) {
  std::shared_ptr<void> owner = conn;
  auto w = co_await runtime::stream_write(conn->ex, owner, conn->stream, std::move(bytes),
                                          core.shared.settings.worker_timeout, "");
  co_return w.has_value();
}

// Reads more bytes into the connection's pending text; false at the end or on an error.
Task<bool> read_more([[maybe_unused]] Core& core, std::shared_ptr<Conn> conn, Duration timeout) {
  std::shared_ptr<void> owner = conn;
  auto n = co_await runtime::stream_read(conn->ex, owner, conn->stream,
                                         asio::buffer(conn->chunk.data(), conn->chunk.size()),
                                         timeout, "");
  if (!n || *n == 0) co_return false;
  conn->pending.append(conn->chunk.data(), *n);
  co_return true;
}

using Parser = http::request_parser<http::string_body>;

// Reads the body of the request being parsed under the server's limit; each read under the
// request time-out.
// A body without a declared length reserved 1 MiB of the body budget; each further KiB read
// takes one more permit, counted in `charged`, and when none is left the answer is busy.
Task<std::expected<std::string, ApiResponse>> read_body(Core& core, std::shared_ptr<Conn> conn,
                                                        Parser& parser, const Head& head,
                                                        std::uint64_t& charged) {
  auto failed = [](std::uint16_t status, std::string_view why) {
    return add_header(
        text_response(status, fmt::format("Failed to buffer the request body: {}", why)),
        "Connection", "close");
  };
  if (!head.has_body) co_return std::string();
  const std::uint64_t limit = core.limits.body_limit;
  if (parser.content_length() && *parser.content_length() > limit)
    co_return std::unexpected(failed(413, "length limit exceeded"));
  parser.body_limit(limit);
  if (head.expect_continue && !co_await write_all(core, conn, continue_bytes()))
    co_return std::unexpected(failed(400, "failed to read the body"));
  for (;;) {
    boost::system::error_code ec;
    if (!conn->pending.empty()) {
      const std::size_t used = parser.put(asio::buffer(conn->pending), ec);
      conn->pending.erase(0, used);
      if (ec == http::error::body_limit)
        co_return std::unexpected(failed(413, "length limit exceeded"));
      if (ec && ec != http::error::need_more)
        co_return std::unexpected(failed(400, "failed to read the body"));
      if (!head.content_length) {
        const std::uint64_t size = parser.get().body().size();
        const std::uint64_t due =
            size > kNoLengthReservation ? (size - kNoLengthReservation + 1023) / 1024 : 0;
        while (charged < due) {
          if (!core.budget.take(1)) co_return std::unexpected(busy_response());
          ++charged;
        }
      }
      if (parser.is_done()) co_return std::move(parser.get().body());
      if (!ec && used > 0) continue;
    }
    if (!co_await read_more(core, conn, core.shared.settings.worker_timeout))
      co_return std::unexpected(failed(400, "failed to read the body"));
  }
}

Task<ApiResponse> dispatch(Core& core, const Conn& conn, const RouteRow& row,
                           const ApiRequest& request, std::optional<std::string> key) {
  const NotifyServer server{&core.shared, &core.metrics, conn.platform, &core.streams};
  co_return co_await row.handler(server, request, std::move(key));
}

void log_request(const Head& head, const RouteMatch& match, std::uint16_t status, double seconds,
                 const std::string& remote, const RequestEvent::Fields& event) {
  const bool quiet = status < 400 && match.row &&
                     (match.row->path.starts_with("/status") || match.row->path == "/metrics");
  if (quiet || !log::enabled(log::Level::Info)) return;
  std::vector<log::Field> f;
  auto add = [&](std::string name, std::string value) {
    f.push_back({std::move(name), std::move(value)});
  };
  add("method", head.method);
  if (match.row) add("route", std::string(match.row->path));
  add("status", std::to_string(status));
  add("duration_ms", number_text(seconds * 1000));
  add("remote", remote);
  if (!event.key.empty()) add("key", event.key);
  if (auto v = raw_header(head, "x-bellcry-id")) add("bellcry_id", std::string(trim_text(*v)));
  if (auto v = raw_header(head, "x-bellcry-recursion-count"))
    add("recursion", std::string(trim_text(*v)));
  if (head.content_length) add("bytes_in", std::to_string(*head.content_length));
  if (event.services) add("services", std::to_string(event.services));
  if (event.failed) add("failed", std::to_string(event.failed));
  if (event.stream) add("stream", "true");
  if (event.error) add("error", *event.error);
  if (!event.details.empty()) {
    std::string joined;
    for (const auto& d : event.details) joined += (joined.empty() ? "" : "; ") + d;
    add("detail", joined);
  }
  log::emit(log::Level::Info, "request", "", std::move(f));
}

// One request on its way through the layers: what they found out so far, the permits it holds
// (given back when it is done) and, once a layer answered, the answer.
struct Pass {
  Pass(Core& c, std::shared_ptr<Conn> cn, Parser& p, const Head& h)
      : core(c), conn(std::move(cn)), parser(p), head(h) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() {
    core.budget.give(budget_permits + charged);
    if (request_permit) core.requests.give(1);
  }
  Core& core;
  std::shared_ptr<Conn> conn;
  Parser& parser;
  const Head& head;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<RequestEvent> event = std::make_shared<RequestEvent>();
  RouteMatch match;
  std::string query;
  bool json = false;  // an answer before the handler is JSON
  std::optional<std::string> key;
  bool request_permit = false;
  std::uint64_t budget_permits = 0;
  std::uint64_t charged = 0;  // taken while a body without a declared length was read
  bool body_read = false;
  Answer answer;
};

// Each layer answers (false, with `pass.answer` set) or passes the request on (true).

// The concurrency limit. Its refusal is neither counted nor logged.
bool take_request_permit(Pass& pass) {
  pass.request_permit = pass.core.requests.take(1);
  if (!pass.request_permit) pass.answer = Answer{busy_response(), true};
  return pass.request_permit;
}

// The body budget: the declared length, or 1 MiB for a body without one, up to the limit.
bool take_body_budget(Pass& pass) {
  const std::uint64_t expected = pass.head.content_length.value_or(kNoLengthReservation);
  const std::uint64_t amount = std::min(expected, pass.core.limits.body_limit);
  const std::uint64_t permits =
      std::min<std::uint64_t>(amount / 1024 + (amount % 1024 != 0), 0xFFFFFFFFu);
  if (!pass.core.budget.take(permits)) {
    pass.answer.response = busy_response();
    return false;
  }
  pass.budget_permits = permits;
  return true;
}

// 404 for a path no route has, 405 with the route's methods for another method.
bool find_route(Pass& pass) {
  if (pass.match.kind == RouteMatch::Kind::NotFound) {
    pass.answer.response = make_response(404, "", "");
    return false;
  }
  if (pass.match.kind == RouteMatch::Kind::MethodNotAllowed) {
    pass.answer.response = add_header(make_response(405, "", ""), "Allow", pass.match.allow);
    return false;
  }
  return true;
}

bool authenticate_caller(Pass& pass) {
  const auto config_id = raw_header(pass.head, "x-bellcry-config-id");
  const bool has_config_id = config_id && !trim_text(*config_id).empty();
  const View& view = pass.match.row->view;
  AuthDecision auth = authenticate(pass.core.shared, view, raw_header(pass.head, "authorization"),
                                   has_config_id, pass.json);
  pass.event->set_view_and_role(view, auth.role);
  if (!auth.refusal) return true;
  pass.answer.response = std::move(*auth.refusal);
  return false;
}

// The key segment of a keyed route under the key rule.
bool check_path_key(Pass& pass) {
  if (!pass.match.row->keyed()) return true;
  auto key = reject_path_key(pass.match.key_segment, pass.json);
  if (!key) {
    pass.answer.response = std::move(key.error());
    return false;
  }
  pass.key = std::move(*key);
  return true;
}

// The layers that answer before the body is read, in their order after the concurrency limit.
constexpr bool (*kLayersBeforeBody[])(Pass&) = {take_body_budget, find_route, authenticate_caller,
                                                check_path_key};

// Reads the body, then hands the request to its route's handler.
Task<void> read_and_dispatch(Pass& pass) {
  auto body = co_await read_body(pass.core, pass.conn, pass.parser, pass.head, pass.charged);
  pass.body_read = true;
  if (!body) {
    pass.answer = Answer{std::move(body.error()), true};
    co_return;
  }
  ApiRequest request;
  request.method = pass.head.method;
  for (const auto& [n, v] : pass.head.headers)
    request.headers.emplace_back(n, decode_header_text(v));
  request.query = split_form_pairs(pass.query);
  request.client_ip = pass.conn->remote;
  request.event = pass.event;
  request.body->set(std::move(*body));
  pass.answer.response =
      co_await dispatch(pass.core, *pass.conn, *pass.match.row, request, std::move(pass.key));
}

// After the layers: whether the connection closes, the metrics and the request log.
void record_request(Pass& pass) {
  Answer& answer = pass.answer;
  if (pass.head.has_body && !pass.body_read) answer.close = true;
  for (const auto& [n, v] : answer.response.extra_headers)
    if (utf8::iequals(n, "connection") && utf8::iequals(v, "close")) answer.close = true;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pass.start).count();
  const auto fields = pass.event->snapshot();
  RequestRecord record;
  record.view = fields.view ? fields.view->name : std::string(kUnnamedView);
  record.method = pass.head.method;
  record.status = answer.response.status;
  record.seconds = seconds;
  record.request_length = pass.head.content_length.value_or(0);
  if (!answer.response.stream) record.response_length = answer.response.body.size();
  pass.core.metrics.record(record);
  log_request(pass.head, pass.match, answer.response.status, seconds, pass.conn->remote, fields);
}

// The layers from the concurrency limit inwards, for one request whose head was parsed.
Task<Answer> serve_request(Core& core, std::shared_ptr<Conn> conn, Parser& parser,
                           const Head& head) {
  Pass pass(core, std::move(conn), parser, head);
  if (!take_request_permit(pass)) co_return std::move(pass.answer);
  pass.start = std::chrono::steady_clock::now();
  // Matched first: the request log names the route of every answer, a busy one too.
  const std::string_view target = head.target;
  const auto q = target.find('?');
  if (q != std::string_view::npos) pass.query = std::string(target.substr(q + 1));
  pass.match = match_route(head.method, normalize_path(target.substr(0, q)));
  pass.json = headers_want_json(raw_header(head, "accept"), raw_header(head, "content-type"));
  try {
    bool passed = true;
    for (auto* layer : kLayersBeforeBody)
      if (!(passed = layer(pass))) break;
    if (passed) co_await read_and_dispatch(pass);
  } catch (const std::exception& e) {
    log::error(kLog, "handler failed: {}", e.what());
    pass.answer = Answer{text_response(500, "Service panicked"), true};
  }
  record_request(pass);
  co_return std::move(pass.answer);
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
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
    const std::string_view value = trim_blanks(field.value());
    if (name == "content-length") {
      if (length && *length != value) return 400;
      length = value;
    } else if (name == "transfer-encoding") {
      te = true;
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const std::string_view item = trim_blanks(value.substr(at, comma - at));
        at = comma + 1;
        if (item.empty()) continue;  // an empty list element counts for nothing
        const std::string_view coding = trim_blanks(item.substr(0, item.find(';')));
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

// Writes a live stream's messages as chunks as they come, a heartbeat comment after each
// quiet spell, and the last chunk when the channel is closed and empty. False when the client
// went away (the body is dropped with it).
Task<bool> write_stream(Core& core, std::shared_ptr<Conn> conn, std::shared_ptr<StreamBody> body) {
  auto timer = std::make_shared<asio::steady_timer>(conn->ex);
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
    if (batch.closed) break;
    if (std::chrono::steady_clock::now() >= last + quiet) {
      if (!co_await write_all(core, conn, chunk(sse_comment("heartbeat")))) co_return false;
      last = std::chrono::steady_clock::now();
      continue;
    }
    timer->expires_at(last + quiet);
    (void)co_await runtime::await_asio(conn->ex,
                                       timer->async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return co_await write_all(core, conn, beast::buffers_to_string(http::make_chunk_last()));
}

Task<void> serve_connection(Core& core, std::shared_ptr<Conn> conn) {
  const Duration timeout = core.shared.settings.worker_timeout;
  for (;;) {
    conn->idle = conn->pending.empty();
    if (core.stopping && conn->idle) break;
    Parser parser;
    parser.eager(false);
    parser.header_limit(65536);
    // The body's own limit is set when the body is read; a declared length is judged there.
    parser.body_limit(boost::none);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
      if (!conn->pending.empty()) {
        const std::size_t used = parser.put(asio::buffer(conn->pending), ec);
        conn->pending.erase(0, used);
        if (ec && ec != http::error::need_more) break;
        ec = {};
        if (parser.is_header_done()) break;
      }
      const auto left =
          std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      if (left <= Duration::zero() || !co_await read_more(core, conn, left)) {
        ok = false;
        break;
      }
      conn->idle = false;
    }
    conn->idle = false;
    if (!ok) break;
    if (ec) {
      log::debug(kLog, "connection: {}", ec.message());
      (void)co_await write_all(core, conn, refusal_bytes(400));
      break;
    }
    auto& message = parser.get();
    Head head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message)
      head.headers.emplace_back(utf8::to_ascii_lower(std::string(field.name_string())),
                                std::string(field.value()));
    head.keep_alive = message.keep_alive();
    head.expect_continue = raw_header(head, "expect") &&
                           utf8::iequals(trim_text(*raw_header(head, "expect")), "100-continue");
    if (auto cl = raw_header(head, "content-length")) head.content_length = declared_length(*cl);
    head.has_body = (parser.content_length() && *parser.content_length() > 0) || parser.chunked();
    if (const auto refused = framing_refusal(parser)) {
      (void)co_await write_all(core, conn, refusal_bytes(*refused));
      break;
    }
    Answer answer = co_await serve_request(core, conn, parser, head);
    const bool close = answer.close || !head.keep_alive || core.stopping;
    if (!co_await write_all(core, conn,
                            answer_bytes(answer.response, head.method == "HEAD", close)))
      break;
    if (answer.response.stream &&
        !co_await write_stream(core, conn, std::move(answer.response.stream)))
      break;
    if (close) break;
  }
  if (auto* s = std::get_if<runtime::TcpSocket>(&conn->stream)) {
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  }
}

// After the process or the system ran out of descriptors (or the kernel of socket memory),
// the waiting connection stays in the backlog and the listener stays ready: accepting again
// at once would spin. Accepting pauses this long instead: short enough that the server takes
// connections again soon after load falls, long enough that a full table costs next to
// nothing (ten tries a second).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Accepts the next connection onto the event loop `on`, which serves it; none after an error
// (and the pause, when resources ran out). `paused` tells whether the last try ran out too.
asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                       asio::any_io_executor on, bool& paused) {
  tcp::socket socket(on);
  auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    paused = false;
    co_return std::move(socket);
  }
  if (!out_of_resources(ec)) {
    log::debug(kLog, "accept: {}", ec.message());
    co_return std::nullopt;
  }
  if (!paused) log::warn(kLog, "accept: {}", ec.message());
  paused = true;
  asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
  (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::nullopt;
}

// "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_bind(const std::string& bind) {
  if (bind.starts_with('[')) {
    const auto close = bind.find(']');
    if (close != std::string::npos && close + 1 < bind.size() && bind[close + 1] == ':')
      return {bind.substr(1, close - 1), bind.substr(close + 2)};
  }
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return {bind, ""};
  return {bind.substr(0, colon), bind.substr(colon + 1)};
}

std::string endpoint_text(const tcp::endpoint& e) {
  const auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port())
                   : fmt::format("{}:{}", a.to_string(), e.port());
}

Task<int> serve_task(Core& core, runtime::Runtime& rt, const std::string& bind) {
  auto& io = rt.impl().io;
  const auto [host, port] = split_bind(bind);
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) {
    write_stderr(fmt::format("error: bind {}: {}\n", bind, ec.message()));
    co_return 1;
  }
  tcp::acceptor acceptor(io);
  std::string last = "could not resolve to any address";
  bool bound = false;
  for (const auto& r : results) {
    boost::system::error_code e;
    acceptor.open(r.endpoint().protocol(), e);
    if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(r.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      break;
    }
    last = e.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  if (!bound) {
    write_stderr(fmt::format("error: bind {}: {}\n", bind, last));
    co_return 1;
  }
  asio::signal_set signals(io);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code e;
    signals.add(sig, e);
    if (e) log::warn(kLog, "signal: {}", e.message());
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    write_stderr(fmt::format("error: {}\n", ec.message()));
    co_return 1;
  }
  write_stdout(fmt::format("listening on http://{}\n", endpoint_text(local)));
  const ServerState& s = core.shared.settings;
  if (!s.auth_required && !local.address().is_loopback())
    log::warn(kLog, "authentication is off and the API is reachable at {}", endpoint_text(local));
  asio::steady_timer prune_timer(io);
  PruneWait wait = [&](std::chrono::seconds interval) -> Task<bool> {
    if (core.stopping) co_return false;
    prune_timer.expires_after(interval);
    auto [e] = co_await runtime::await_asio(
        core.ex, prune_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return !e && !core.stopping;
  };
  if (s.prune) {
    auto job = std::make_shared<PruneJob>();
    job->schedule = *s.prune;
    job->layout = StoreLayout{s.config_dir, s.secret_key, s.stateful_mode};
    if (s.storage_dir) job->storage_dir = *s.storage_dir;
    core.pruning = true;
    spawn(prune_task(rt.impl(), wait, std::move(job)), [&core] {
      core.pruning = false;
      core.wake();
    });
  }
  // Loop 0 is the command's own; the others each get a thread.
  const std::size_t workers = static_cast<std::size_t>(s.worker_count);
  for (std::size_t i = 0; i < workers; ++i) {
    auto loop = std::make_unique<Loop>();
    if (i == 0) {
      loop->runtime = &rt;
      loop->platform = core.shared.platform;
    } else {
      loop->owned = std::make_unique<runtime::Runtime>();
      loop->runtime = loop->owned.get();
      loop->platform = runtime::new_platform(*loop->runtime);
    }
    core.loops.push_back(std::move(loop));
  }
  core.streams.worker_done = [&core] { core.wake(); };
  for (std::size_t i = 1; i < workers; ++i) {
    Loop* loop = core.loops[i].get();
    loop->work.emplace(loop->runtime->impl().io.get_executor());
    loop->thread = std::thread([loop] {
      current_loop() = &loop->runtime->impl();
      loop->runtime->impl().io.run();
    });
  }
  auto cancel_idle = [](Loop& loop) {
    boost::system::error_code ignored;
    for (const auto& c : loop.conns) {
      if (!c->idle) continue;
      if (auto* sock = std::get_if<runtime::TcpSocket>(&c->stream)) sock->cancel(ignored);
    }
  };
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    core.stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    prune_timer.cancel();
    for (auto& loop : core.loops)
      asio::post(loop->runtime->impl().io, [&cancel_idle, l = loop.get()] { cancel_idle(*l); });
  });
  // Starts a connection on its loop's thread.
  auto start = [&core](Loop* loop, tcp::socket socket, std::string remote) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->remote = std::move(remote);
    conn->platform = loop->platform;
    loop->conns.insert(conn);
    spawn(serve_connection(core, conn), [&core, loop, conn] {
      loop->conns.erase(conn);
      --loop->live;
      core.wake();
    });
  };
  std::size_t next = 0;
  bool paused = false;  // the last accept found no resources left
  while (!core.stopping) {
    Loop* loop = core.loops[next].get();
    auto& loop_io = loop->runtime->impl().io;
    auto socket = co_await runtime::await_asio(
        core.ex, accept_one(acceptor, asio::any_io_executor(loop_io.get_executor()), paused));
    if (!socket) continue;
    next = (next + 1) % core.loops.size();
    boost::system::error_code e;
    const auto peer = socket->remote_endpoint(e);
    std::string remote = e ? std::string() : peer.address().to_string();
    ++loop->live;
    if (loop == core.loops[0].get()) {
      start(loop, std::move(*socket), std::move(remote));
      continue;
    }
    asio::post(loop_io,
               [&start, loop, sock = std::move(*socket), remote = std::move(remote)]() mutable {
                 start(loop, std::move(sock), std::move(remote));
               });
  }
  // Open connections finish their request; a clean-up pass in progress finishes too.
  auto busy = [&core] {
    if (core.pruning || core.streams.workers > 0) return true;
    for (const auto& loop : core.loops)
      if (loop->live > 0) return true;
    return false;
  };
  while (busy()) {
    core.settled->expires_at(asio::steady_timer::time_point::max());
    (void)co_await runtime::await_asio(
        core.ex, core.settled->async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // Nothing is left to serve: a worker loop's thread ends once its loop has wound down.
  for (auto& loop : core.loops) {
    loop->work.reset();
    if (loop->thread.joinable()) loop->thread.join();
  }
  co_return 0;
}

}  // namespace

int run_server(ServerState state, const std::string& bind, runtime::Runtime& rt) {
  Core core(std::move(state), rt);
  return rt.run_blocking(serve_task(core, rt, bind));
}

}  // namespace tidewing::app::serve
