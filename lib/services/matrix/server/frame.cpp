/*
 * Carries Matrix calls from a request description to a continuation. matrix_request picks the URL,
 * running server discovery first if needed; plan_matrix_request wraps session, description and
 * continuation in a call state; build_matrix_request turns that into an HTTP request; and
 * on_matrix_response either finishes the call or waits out a 429 and sends again. The session is
 * moved along the chain and reaches the continuation with any retry delay noted in it. The rest
 * turns target results into plan steps, reads Matrix ids, checks base URLs and plans the logout.
 */
#include "services/matrix/server/frame.hpp"

#include <cmath>
#include <limits>

#include "base/json_read.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/ratelimit.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/server/auth.hpp"

namespace tidewing::services::matrix {

using nlohmann::json;

namespace server_frame {

// Process-wide counters, indexed by the argument of count_one_shot. Atomic because sends may count
// from several threads.
std::atomic<std::uint64_t> g_counts[4];

MatrixResponse failed_response(std::uint16_t status, json body = json::object(),
                               std::optional<NotifyError> error = std::nullopt) {
  return MatrixResponse{std::move(error), std::move(body), status, false};
}

// Every path that ends a planned call comes through here, which gives the session back to the
// continuation. The state is used up afterwards, so callers take what they need from it first.
PlanStep finish_call(MatrixCallState state, MatrixResponse response) {
  return state.next(std::move(state.session), std::move(response));
}

// Gives up on a throttled call: the delay asked for rides along to the next outcome.
PlanStep give_up_throttled(MatrixCallState state, json body, std::uint16_t status) {
  // The delay has to be read before the body is moved into the response below.
  if (status == 429) state.session.pending_retry_after = parse_retry_after(body);
  return finish_call(std::move(state), failed_response(status, std::move(body)));
}

std::string_view client_prefix(MatrixVersion version) {
  return version == MatrixVersion::V2 ? "/_matrix/client/r0" : "/_matrix/client/v3";
}
std::string_view media_prefix(MatrixVersion version) {
  return version == MatrixVersion::V2 ? "/_matrix/media/r0" : "/_matrix/media/v3";
}

// The delay a 429 body asks for in milliseconds, or none when it asks for no resend.
std::optional<double> throttle_delay_ms(const json& body) {
  // A top-level value wins over one inside "error". {"retry_after_ms": 1500} gives 1500, {"error":
  // {"retry_after_ms": 20}} gives 20, while {} and {"error": {}} both give the default of 1000.
  // {"error": "slow down"} gives none, and the call then ends without a resend.
  const json* value = nullptr;
  if (auto it = body.find("retry_after_ms"); it != body.end()) {
    value = &*it;
  } else if (auto error = body.find("error"); error == body.end()) {
    return 1000.0;
  } else if (error->is_object()) {
    auto inner = error->find("retry_after_ms");
    if (inner == error->end()) return 1000.0;
    value = &*inner;
  } else {
    return std::nullopt;
  }
  if (value->is_number()) return value->get<double>();
  // A boolean counts as a number here: true asks for 1 ms, false for none.
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

// Plans a wait followed by a resend. A body that is not an object, or that yields no delay, ends
// the call at once with status 429 and no retry delay in the session.
PlanStep on_throttled(MatrixCallState state, json body) {
  if (!body.is_object()) return finish_call(std::move(state), failed_response(429));
  const auto asked = throttle_delay_ms(body);
  if (!asked) return finish_call(std::move(state), failed_response(429));
  double delay_ms = *asked;
  if (state.deadline) {
    const auto now = monotonic_now();
    if (now >= *state.deadline) {
      service_warning(kServerLog,
                      "Matrix server requested we throttle back, but our retry budget is "
                      "exhausted.");
      return give_up_throttled(std::move(state), std::move(body), 429);
    }
    const double left_ms = std::chrono::duration<double, std::milli>(*state.deadline - now).count();
    // The wait is cut to the time left in the budget: a request for 5000 ms with 1200 ms left
    // waits 1200 ms. The negated comparison also replaces a value that is not a number.
    if (!(delay_ms <= left_ms)) delay_ms = left_ms;
  }
  service_warning(kServerLog,
                  fmt::format("Matrix server requested we throttle back {}ms; retries left {}.",
                              shortest_double_text(delay_ms), state.sends_left - 1));
  // Zero, negative and non-finite delays mean no wait. A delay too large for the duration type
  // becomes the largest duration, and the result is then capped at kMatrixMaxThrottleWait.
  Duration wait = Duration::zero();
  if (std::isfinite(delay_ms) && delay_ms > 0)
    wait = std::min(wait_duration<std::milli>(delay_ms).value_or(Duration::max()),
                    std::chrono::duration_cast<Duration>(kMatrixMaxThrottleWait));
  // Body and status are kept because the resend may end without a new answer; the call is then
  // reported with this 429. They must be set before the state moves into the deferred step.
  state.previous_json = std::move(body);
  state.previous_status = 429;
  std::vector<PlanStep> steps;
  steps.push_back(wait_step(wait));
  // Deferred so that the deadline is checked and the request built after the wait, not while this
  // plan is put together.
  steps.push_back(deferred_step(
      [state = std::move(state)]() mutable { return resend_after_throttle(std::move(state)); }));
  return PlanStep::sequence(std::move(steps));
}

// The leading "@" may be percent-encoded and is required; the server part is optional.
// "@bob:example.org" gives "bob" and "example.org", "@bob" gives "bob" alone. The server part
// takes no port, so an id with a second colon does not match.
const Regex& user_id_pattern() {
  static const Regex re =
      Regex::fixed(R"((?i)^\s*(?:@|%40)([A-Za-z0-9._=+/-]+)(?:(?::|%3A)([A-Za-z0-9.-]+))?\s*$)");
  return re;
}
// The "!" may also arrive as an HTML entity or percent-encoded, and it is required, which keeps
// room ids apart from aliases.
const Regex& room_id_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^\s*(?:!|&#33;|%21)([A-Za-z0-9._=-]+)(?:(?::|%3A)([A-Za-z0-9.-]+))?\s*$)");
  return re;
}
// The "#" is optional, so a bare word such as "general" reads as an alias. Text with a leading "!"
// or "@" does not match.
const Regex& room_alias_pattern() {
  static const Regex re =
      Regex::fixed(R"((?i)^\s*(?:#|%23)?([A-Za-z0-9._=-]+)(?:(?::|%3A)([A-Za-z0-9.-]+))?\s*$)");
  return re;
}

// Group 2 is tested for a match so that an id without a server part gives none, not an empty text.
std::optional<IdParts> read_id(const Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m) return std::nullopt;
  IdParts parts{std::string(m->group(1)), std::nullopt};
  if (m->matched(2)) parts.second = std::string(m->group(2));
  return parts;
}

}  // namespace server_frame

namespace detail {
// The index must be 0 to 3; it is not checked. Relaxed order is enough because the counters guard
// no other data.
void count_one_shot(int what) {
  server_frame::g_counts[what].fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

// The four values are loaded one after another, so counts made meanwhile can show up in some and
// not in others.
OneShotCounts one_shot_counts() {
  return {server_frame::g_counts[0].load(), server_frame::g_counts[1].load(),
          server_frame::g_counts[2].load(), server_frame::g_counts[3].load()};
}

// A session without a store is allowed: reads then find nothing, and writes and removals do
// nothing. Callers therefore cannot rely on reading back what they wrote.
std::optional<json> MatrixSession::read(std::string_view key) const {
  if (!store) return std::nullopt;
  return store->get(key);
}

void MatrixSession::write(std::string_view key, json value, std::int64_t ttl_seconds) {
  if (store) store->set(key, std::move(value), std::chrono::seconds(ttl_seconds));
}

void MatrixSession::write_forever(std::string_view key, json value) {
  if (store) store->set(key, std::move(value));
}

void MatrixSession::remove(const std::vector<std::string>& keys) {
  // An empty list would clear the whole store.
  if (store && !keys.empty()) store->remove(keys);
}

// The path is relative to the client API and starts with "/", for example "/account/whoami";
// matrix_api_request puts base URL and version prefix in front.
MatrixRequestSpec matrix_get(std::string path) {
  MatrixRequestSpec spec;
  spec.target = ClientPath{std::move(path)};
  spec.method = HttpMethod::Get;
  return spec;
}

MatrixRequestSpec matrix_post_json(std::string path, json body) {
  MatrixRequestSpec spec;
  spec.target = ClientPath{std::move(path)};
  spec.body = std::move(body);
  spec.method = HttpMethod::Post;
  return spec;
}

// Takes and returns the description by value so that calls can be nested; the pair is added to the
// URL when the request is built.
MatrixRequestSpec with_query_pair(MatrixRequestSpec spec, std::string name, std::string value) {
  spec.query.emplace_back(std::move(name), std::move(value));
  return spec;
}

// The result has no trailing slash and no path, and the port appears only when configured. Callers
// append paths that begin with "/".
std::string matrix_base_url(const Config& config) {
  std::string url = config.secure ? "https://" : "http://";
  url += config.host;
  if (config.port) url += fmt::format(":{}", *config.port);
  return url;
}

std::string matrix_base_url(const MatrixSession& session) {
  return matrix_base_url(*session.settings);
}

// Entry point for the calls. An absolute URL goes straight to planning, which is also what lets
// discovery requests run while no base URL is known. Other targets need a base, and without one
// the call is packed up and waits for discovery.
PlanStep matrix_request(MatrixSession session, MatrixRequestSpec spec, MatrixContinuation next) {
  if (const auto* absolute = std::get_if<AbsoluteUrl>(&spec.target)) {
    // Copied out first because the description that owns the text is moved in the same call below.
    std::string url = absolute->url;
    return plan_matrix_request(std::move(session), std::move(spec), std::move(url),
                               std::move(next));
  }
  auto base = discovered_base_url(session);
  if (!base)
    return plan_server_discovery(std::move(session),
                                 matrix_pending_call(std::move(spec), std::move(next)));
  return matrix_api_request(std::move(spec), std::move(next), std::move(session), std::move(base));
}

// Holds a call while discovery runs. It can run once, since it moves its description and
// continuation out. After a successful discovery the stored base is read back, with the configured
// one as fallback when nothing can be read, for example without a store. After a failed discovery
// the base stays empty.
PendingCall matrix_pending_call(MatrixRequestSpec spec, MatrixContinuation next) {
  return PendingCall([spec = std::move(spec), next = std::move(next)](MatrixSession session,
                                                                      bool settled) mutable {
    std::optional<std::string> base;
    if (settled) base = discovered_base_url(session).value_or(matrix_base_url(session));
    return matrix_api_request(std::move(spec), std::move(next), std::move(session),
                              std::move(base));
  });
}

PlanStep matrix_api_request(MatrixRequestSpec spec, MatrixContinuation next, MatrixSession session,
                            std::optional<std::string> base_url) {
  // No base means discovery failed. The continuation still runs, with a made-up status 500, so the
  // caller handles it like a refused call; no request is sent.
  if (!base_url) return next(std::move(session), server_frame::failed_response(500));
  const MatrixVersion version = session.settings->version;
  // With version V3 the client path "/login" becomes the base URL followed by
  // "/_matrix/client/v3/login". A media upload has a fixed path under the media prefix, and an
  // absolute URL is used unchanged.
  std::string url = std::visit(
      [&](const auto& target) -> std::string {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, ClientPath>)
          return fmt::format("{}{}{}", *base_url, server_frame::client_prefix(version),
                             target.path);
        else if constexpr (std::is_same_v<T, MediaUpload>)
          return fmt::format("{}{}/upload", *base_url, server_frame::media_prefix(version));
        else
          return target.url;
      },
      spec.target);
  return plan_matrix_request(std::move(session), std::move(spec), std::move(url), std::move(next));
}

PlanStep plan_matrix_request(MatrixSession session, MatrixRequestSpec spec, std::string url,
                             MatrixContinuation next) {
  MatrixCallState state;
  // The budget starts now and covers all sends and waits of this call. It is read before the
  // description is moved; without a window there is no deadline.
  if (spec.retry_window) state.deadline = monotonic_now() + *spec.retry_window;
  state.session = std::move(session);
  state.url = std::move(url);
  state.next = std::move(next);
  // Shared and constant, so every resend works from the same description and references to it stay
  // valid when the state is moved.
  state.spec = std::make_shared<const MatrixRequestSpec>(std::move(spec));
  // Counts the sends still allowed, the current one included. A call is sent at 2, sent again at 1
  // after a 429, and ends at 0.
  state.sends_left = 2;
  return build_matrix_request(std::move(state));
}

// Runs for the first send and again for each resend, building a fresh request from the unchanged
// description. With no sends left it plans nothing and reports the last throttled answer, noting
// its delay in the session for the next failed outcome.
PlanStep build_matrix_request(MatrixCallState state) {
  if (state.sends_left == 0) {
    json body = std::move(state.previous_json);
    const auto status = state.previous_status;
    if (status == 429) state.session.pending_retry_after = parse_retry_after(body);
    return server_frame::finish_call(std::move(state), server_frame::failed_response(status));
  }
  const MatrixRequestSpec& spec = *state.spec;
  OutgoingRequest request = new_request(spec.method, state.url);
  const std::string_view agent =
      state.session.context ? std::string_view(state.session.context->asset.app_id) : "";
  request = append_header(std::move(request), "User-Agent", agent);
  // The type follows from the kind of body: JSON has a fixed one, raw bytes bring their own, and a
  // request without a body gets no Content-Type. The description's flag decides only whether the
  // header stands before or after the others.
  std::optional<std::string_view> content_type;
  if (std::holds_alternative<json>(spec.body))
    content_type = "application/json";
  else if (const auto* raw = std::get_if<RawBody>(&spec.body))
    content_type = raw->content_type;
  if (content_type && spec.content_type_first)
    request = append_header(std::move(request), "Content-Type", *content_type);
  request = append_header(std::move(request), "Accept", "application/json");
  // The token is read from the session at build time, so calls made before sign-in simply go out
  // without the header.
  if (spec.auth && state.session.access_token)
    request = append_header(std::move(request), "Authorization",
                            fmt::format("Bearer {}", *state.session.access_token));
  if (content_type && !spec.content_type_first)
    request = append_header(std::move(request), "Content-Type", *content_type);
  if (const auto* value = std::get_if<json>(&spec.body))
    request = json_value_body(std::move(request), *value);
  else if (const auto* raw = std::get_if<RawBody>(&spec.body))
    request.body = raw->bytes;
  if (!spec.query.empty()) request = add_query(std::move(request), spec.query);
  if (spec.no_redirects) request.follow_redirects = false;
  // The general timeout sets both values first and the specific ones then override it. With a
  // timeout of 10 s and a read timeout of 30 s, connecting gets 10 s and reading 30 s.
  if (spec.timeout) {
    request.connect_timeout = *spec.timeout;
    request.read_timeout = *spec.timeout;
  }
  if (spec.connect_timeout) request.connect_timeout = *spec.connect_timeout;
  if (spec.read_timeout) request.read_timeout = *spec.read_timeout;
  if (spec.body_limit) request.body_limit = *spec.body_limit;
  return PlanStep::request(std::move(request),
                           [state = std::move(state)](Result<HttpResponse> sent) mutable {
                             return on_matrix_response(std::move(state), std::move(sent));
                           });
}

// Sorts the outcome in a fixed order: transport error, oversized body, unreadable JSON,
// throttling, success, then any other status. Size and JSON are checked before the status, so a
// 429 with an unreadable body is not sent again.
PlanStep on_matrix_response(MatrixCallState state, Result<HttpResponse> sent) {
  if (!sent) {
    // No answer arrived, so the response carries the error along with the status and body of an
    // earlier throttled send, if there was one. Transport errors are not retried here.
    json previous = std::move(state.previous_json);
    const auto status = state.previous_status;
    return server_frame::finish_call(
        std::move(state),
        server_frame::failed_response(status, std::move(previous), std::move(sent.error())));
  }
  const HttpResponse& response = *sent;
  const MatrixRequestSpec& spec = *state.spec;
  // A body of exactly the limit still passes. A larger one is dropped unparsed, and the call fails
  // even with status 200.
  if (spec.response_limit && response.body.size() > *spec.response_limit) {
    service_warning(kServerLog, fmt::format("Matrix response exceeded {} bytes; discarding it.",
                                            *spec.response_limit));
    return server_frame::finish_call(std::move(state),
                                     server_frame::failed_response(response.status));
  }
  json body = read_json(response.body);
  if (body.is_discarded()) {
    service_warning(kServerLog, "Invalid response from Matrix server.");
    return server_frame::finish_call(std::move(state),
                                     server_frame::failed_response(response.status));
  }
  const auto status = response.status;
  if (status == 429) return server_frame::on_throttled(std::move(state), std::move(body));
  // Only these two statuses count as success; another 2xx status is reported as not ok.
  if (status == 200 || status == 202) {
    // The throttling is over once a call succeeds; a delay left standing would be attached to the
    // next unrelated failure.
    state.session.pending_retry_after.reset();
    return server_frame::finish_call(std::move(state),
                                     MatrixResponse{std::nullopt, std::move(body), status, true});
  }
  // An accepted status only keeps the warning out of the log. The response is still marked as not
  // ok, and the continuation decides what the status means.
  const auto& accepted = spec.accepted_statuses;
  if (std::find(accepted.begin(), accepted.end(), status) == accepted.end())
    service_warning(kServerLog,
                    fmt::format("Failed to handshake with Matrix server: error={}.", status));
  return server_frame::finish_call(std::move(state),
                                   server_frame::failed_response(status, std::move(body)));
}

PlanStep resend_after_throttle(MatrixCallState state) {
  // Checked again because time has passed: when the wait was cut to the remaining budget, it ends
  // at the deadline, and the call gives up here with the stored 429.
  if (state.deadline && monotonic_now() >= *state.deadline) {
    json body = std::move(state.previous_json);
    const auto status = state.previous_status;
    return server_frame::give_up_throttled(std::move(state), std::move(body), status);
  }
  --state.sends_left;
  return build_matrix_request(std::move(state));
}

// Reads the delay to report, not the one to wait. Unlike throttle_delay_ms it has no default and
// takes only numbers: {"retry_after_ms": 2500} gives 2.5 seconds, while a missing, zero or
// negative value gives none.
std::optional<Duration> parse_retry_after(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const json* value = nullptr;
  if (auto it = body.find("retry_after_ms"); it != body.end()) {
    value = &*it;
  } else if (auto error = body.find("error"); error != body.end() && error->is_object()) {
    if (auto inner = error->find("retry_after_ms"); inner != error->end()) value = &*inner;
  }
  if (!value || !value->is_number()) return std::nullopt;
  // Milliseconds; none unless positive, the largest duration past what one holds.
  const double millis = value->get<double>();
  if (!(millis > 0)) return std::nullopt;
  return wait_duration<std::milli>(millis).value_or(Duration::max());
}

// Turns an error into a 429 that carries the delay. Service errors are converted whatever their
// text; HTTP errors only when their status is already 429. A context is unwrapped, its inner error
// converted and the label put back. Other errors come back unchanged.
NotifyError with_retry_after(NotifyError error, Duration delay) {
  if (const auto* service = error.as<error::Service>())
    return NotifyError::http_retry(429, delay, service->text);
  if (const auto* status = error.as<error::HttpStatus>(); status && status->status == 429)
    return NotifyError::http_retry(429, delay, status->text);
  if (const auto* retry = error.as<error::HttpRetry>(); retry && retry->status == 429)
    return NotifyError::http_retry(429, delay, retry->text);
  if (const auto* context = error.as<error::Context>(); context && context->inner)
    return label_error(with_retry_after(*context->inner, delay), context->label);
  return error;
}

// A transport error says more than the status, which may be left over from an earlier send, so it
// comes first.
NotifyError failure_with_context(const MatrixResponse& response, std::string_view context) {
  if (response.error) return *response.error;
  return NotifyError::http_status(response.status, std::string(context));
}

// The piece index is part of the key because a long message goes out in several pieces, each
// recorded on its own. Piece 2 for "#ops" gives "2:target:#ops"; without a message the index is 0.
std::string delivered_key(const MatrixSession& session, std::string_view target) {
  const std::size_t piece = session.message ? session.message->piece_index : 0;
  return fmt::format("{}:target:{}", piece, target);
}

void push_target_outcome(MatrixSession& session, std::string target, NotifyError error) {
  // The exchange clears the delay as it is read, so it is attached to one failure and not to the
  // targets after it.
  if (auto delay = std::exchange(session.pending_retry_after, std::nullopt))
    error = with_retry_after(std::move(error), *delay);
  session.outcomes.push_back(TargetOutcome{std::move(target), std::move(error)});
}

void push_target_delivered(MatrixSession& session, std::string target) {
  record_delivery(session.delivered, delivered_key(session, target));
  session.outcomes.push_back(TargetOutcome{std::move(target), std::nullopt});
}

// Returns true when this piece already reached the target, and the caller can skip it. It also
// adds a successful outcome, so the target still appears in the result and must not be reported a
// second time.
bool target_already_delivered(MatrixSession& session, const std::string& target) {
  if (!delivery_recorded(session.delivered, delivered_key(session, target))) return false;
  session.outcomes.push_back(TargetOutcome{target, std::nullopt});
  return true;
}

// Gives one step per outcome in the same order, each labelled with its target. A failure becomes a
// failed step, so one bad target does not hide the results of the others.
std::vector<PlanStep> outcomes_to_steps(std::vector<TargetOutcome> outcomes) {
  std::vector<PlanStep> steps;
  steps.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    PlanStep inner = outcome.error ? PlanStep::failed(std::move(*outcome.error)) : PlanStep::done();
    steps.push_back(labelled_request_step(std::move(inner), std::move(outcome.target)));
  }
  return steps;
}

// A missing key, a value of another type and a holder that is not an object all give none. An
// empty text is returned as a value.
std::optional<std::string> json_string_field(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Cuts at the first colon, so a port stays with the server: "@bob:example.org:8448" gives
// "example.org:8448". Without a colon there is no server part.
std::optional<std::string> server_name_of(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(id.substr(colon + 1));
}

std::optional<IdParts> parse_user_id(std::string_view text) {
  return server_frame::read_id(server_frame::user_id_pattern(), text);
}
std::optional<IdParts> parse_room_id(std::string_view text) {
  return server_frame::read_id(server_frame::room_id_pattern(), text);
}
std::optional<IdParts> parse_room_alias(std::string_view text) {
  return server_frame::read_id(server_frame::room_alias_pattern(), text);
}

// Accepts an HTTPS URL with a valid host and an optional port, and refuses a fragment or user
// information. Path and query are not examined beyond that, so a caller that cannot use a query
// must test for it.
bool is_https_base_url(std::string_view text) {
  if (text.find('#') != std::string_view::npos) return false;
  if (!utf8::istarts_with(text, "https://")) return false;
  std::string_view authority = text.substr(8);
  // The authority ends at the first "/" or "?", so an "@" or ":" later in the URL does not affect
  // the checks below.
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::optional<std::string_view> port;
  // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:8448" splits
  // into "::1" and "8448"; only a port may follow the closing bracket.
  if (const auto open = authority.find('['); open != std::string_view::npos) {
    const auto close = authority.find(']', open);
    if (close == std::string_view::npos) return false;
    host = authority.substr(open + 1, close - open - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  // An empty port, as in "host:", is accepted. The limit of five digits keeps the conversion
  // within range, and the value check then refuses 0 and numbers such as 70000.
  if (port && !port->empty()) {
    if (port->size() > 5 || port->find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    const int value = std::stoi(std::string(*port));
    if (value < 1 || value > 65535) return false;
  }
  const std::string lower = utf8::to_ascii_lower(host);
  if (lower.empty()) return false;
  // A bracketed host is an IPv6 literal; the check takes it with its brackets.
  const std::string candidate =
      authority.find('[') != std::string_view::npos ? "[" + lower + "]" : lower;
  return hostname_check(candidate, true, true, true).has_value();
}

// Returns none when there is nothing to log out of. The checks run on a session loaded from the
// store, so they see the login left by earlier sends rather than a live one.
std::optional<PlanStep> matrix_teardown_request(const Matrix& service, const SendContext& context) {
  const ConfigHandle& cfg = service.cfg;
  if (cfg->mode != WebhookMode::Off) return std::nullopt;
  MatrixSession session =
      load_matrix_session(cfg, service.state_store(context), context.env, context.delivery_memory);
  // Set after loading because the request takes its User-Agent from the context, which must
  // outlive the planned step.
  session.context = &context;
  const auto& token = session.access_token;
  // A token that came from the URL was not created by a login here, so it is not ended here
  // either.
  if (token && cfg->password && *token == *cfg->password && !cfg->user) return std::nullopt;
  // A store with a path keeps its login for later sends; logging out would make that stored token
  // useless.
  if (session.store && session.store->path()) return std::nullopt;
  if (!token || token->empty()) return std::nullopt;
  // The checks above use a reference into the session, so the session may be moved only now.
  // Whatever the server answers, forget_session then clears the stored login.
  return matrix_request(std::move(session), matrix_post_json("/logout", json::object()),
                        forget_session);
}

}  // namespace tidewing::services::matrix
