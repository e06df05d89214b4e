#include "serve/pipeline.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "serve/router.hpp"
#include "serve/server_core.hpp"

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kLog = "tidewing::serve";

Task<ApiResponse> dispatch(Core& core, const Conn& conn, const RouteRow& row,
                           const ApiRequest& request, std::optional<std::string> key,
                           std::shared_ptr<void> request_permit) {
  co_return co_await row.handler(NotifyServer(core.shared, core.metrics, conn.platform,
                                              core.streams, std::move(request_permit)),
                                 request, std::move(key));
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
// (given back when it is done; the request permit when its last holder lets it go, which for a
// live stream is its run) and, once a layer answered, the answer.
struct Pass {
  Pass(Core& c, std::shared_ptr<Conn> cn, const Head& h) : core(c), conn(std::move(cn)), head(h) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() { core.budget.give(budget_permits + charged); }
  Core& core;
  std::shared_ptr<Conn> conn;
  const Head& head;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<RequestEvent> event = std::make_shared<RequestEvent>();
  RouteMatch match;
  std::string query;
  bool json = false;  // an answer before the handler is JSON
  std::optional<std::string> key;
  std::shared_ptr<void> request_permit;
  std::uint64_t budget_permits = 0;
  std::uint64_t charged = 0;  // taken while a body without a declared length was read
  bool body_read = false;
  Answer answer;
};

// Each layer answers (false, with `pass.answer` set) or passes the request on (true).

// The concurrency limit. Its refusal is neither counted nor logged.
bool take_request_permit(Pass& pass) {
  Permits& requests = pass.core.requests;
  if (!requests.take(1)) {
    pass.answer.response = busy_response();
    return false;
  }
  pass.request_permit = std::shared_ptr<void>(nullptr, [&requests](void*) { requests.give(1); });
  return true;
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
  auto body = co_await read_body(pass.core, pass.conn, pass.head, pass.charged);
  pass.body_read = true;
  if (!body) {
    pass.answer.response = std::move(body.error());
    co_return;
  }
  ApiRequest request;
  request.method = pass.head.method;
  for (const auto& field : *pass.head.fields)
    request.headers.emplace_back(utf8::to_ascii_lower(std::string(field.name_string())),
                                 decode_header_text(field.value()));
  request.query = split_form_pairs(pass.query);
  request.client_ip = pass.conn->remote;
  request.event = pass.event;
  request.body->set(std::move(*body));
  pass.answer.response = co_await dispatch(pass.core, *pass.conn, *pass.match.row, request,
                                           std::move(pass.key), pass.request_permit);
}

// After the layers: whether the connection closes, the metrics and the request log.
void record_request(Pass& pass) {
  Answer& answer = pass.answer;
  if (pass.head.has_body && !pass.body_read) answer.close = true;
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

// The answer as the connection takes it: a "Connection: close" among the response's own
// headers (the busy answer, a body that could not be read) becomes the answer's flag, which
// write_answer writes back after the others.
Answer settled(Answer answer) {
  const auto asks_close = [](const Header& h) {
    return utf8::iequals(h.first, "connection") && utf8::iequals(h.second, "close");
  };
  if (std::erase_if(answer.response.extra_headers, asks_close) != 0) answer.close = true;
  return answer;
}

}  // namespace

Task<Answer> serve_request(Core& core, std::shared_ptr<Conn> conn, const Head& head) {
  Pass pass(core, std::move(conn), head);
  if (!take_request_permit(pass)) co_return settled(std::move(pass.answer));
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
  co_return settled(std::move(pass.answer));
}

}  // namespace tidewing::app::serve
