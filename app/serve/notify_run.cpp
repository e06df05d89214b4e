/*
 * Runs one notification request and reports its result, either as a single answer after the run or
 * as a live event stream during it. run_notify_request fixes the log level the caller may see,
 * then picks plain_run or live_stream. Both run the targets under a log sink that captures the
 * lines, and both end in run_completion, which counts the outcome and posts the optional webhook.
 * A streamed run lives in a detached worker that meets the connection's writer only through the
 * StreamChannel, whose state is guarded by its mutex. The remaining functions render captured
 * lines as JSON, HTML, plain text or events.
 */
#include "serve/notify_run.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/notifier_outcome.hpp"
#include "http/request.hpp"
#include "serve/key_access.hpp"
#include "serve/settings.hpp"
#include "serve/stream.hpp"

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kNotifyLog = "tidewing::serve::notify";
constexpr std::string_view kWebhookLog = "tidewing::serve::filters";
constexpr std::string_view kWebhookAgent = "Tidewing/0.2.5";
constexpr int kInfo = 20;

// The captured lines of one run; appended from whichever thread polls the run.
class LineList {
 public:
  void push(const CapturedLog& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<CapturedLog> take() {
    std::lock_guard lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedLog> lines_;
};

LogSink make_sink(std::function<void(const CapturedLog&)> fn) {
  return std::make_shared<const std::function<void(const CapturedLog&)>>(std::move(fn));
}

Notification to_notification(const NotifyFields& fields) {
  Notification n;
  n.title = fields.title;
  n.body = fields.body;
  n.attachments = fields.attachments;
  n.notify_type = fields.notify_type;
  n.input_format = fields.body_format.value_or(BodyFormat::Unset);
  return n;
}

// The request's `services` and `failed` counts: every target of the outcome, and those with
// no attempt or a failed one.
void record_counts(const ApiRequest& request, const std::vector<TargetResult>& reports) {
  // Of three targets, one without attempts, one with a failed and a successful attempt and one
  // with only successes, two count as failed: a single failed attempt is enough.
  const auto failed = std::count_if(reports.begin(), reports.end(), [](const TargetResult& r) {
    return r.attempts.empty() ||
           std::any_of(r.attempts.begin(), r.attempts.end(),
                       [](const DeliveryAttempt& a) { return !a.successful(); });
  });
  request.event->set_counts(reports.size(), static_cast<std::uint64_t>(failed));
}

// What the end of a run needs after the request is gone.
struct Completion {
  // Not owned: the registry must outlive a stream worker that still holds this pointer.
  MetricsRegistry* metrics = nullptr;
  PlatformHandle platform;
  std::optional<std::string> webhook_url;
  std::string source;
};

// Copies what is needed out of the request and settings, because a stream worker goes on after the
// request object is gone.
Completion completion_of(const NotifyServer& server, const ApiRequest& request) {
  const auto& hook = server.shared->settings.webhook_url;
  return Completion{server.metrics, server.platform,
                    hook ? std::optional<std::string>(hook->expose()) : std::nullopt,
                    request.client_ip};
}

// The completion is taken by value, so the platform handle stays alive in this coroutine while the
// webhook call is suspended. The webhook gets lines from level 20 up, whatever level the caller
// was allowed to see.
Task<void> run_completion(Completion completion, int code, bool all_sent,
                          std::vector<CapturedLog> lines) {
  completion.metrics->count_notification(outcome_name(code));
  if (completion.webhook_url)
    co_await post_webhook_result(*completion.platform, *completion.webhook_url,
                                 std::move(completion.source), all_sent,
                                 filter_logs_by_level(lines, kInfo));
}

// The level of lines the caller sees.
Task<int> visible_level(const NotifyServer& server, const ApiRequest& request,
                        const NotifyRun& run) {
  const ServerState& s = server.shared->settings;
  int level = s.log_level;
  // The request's header overrides the configured level only if it parses; otherwise the
  // configured one stands.
  if (auto h = bellcry_header(request, "Log-Level"))
    if (auto n = parse_log_level(*h)) level = *n;
  // Only detail below 20 is restricted, so a level of 20 or more is returned before any role is
  // looked at.
  if (level >= kInfo) co_return level;
  const Role role = request_role(request);
  // The server's own URLs are its secrets: their detail is for the administrator alone.
  if (run.server_urls && role != Role::Admin) co_return kInfo;
  // With authentication on, a run under a key shows detail to an administrator, or to a key user
  // if the key's access is "user". Everyone else falls back to 20. Runs without a key keep the
  // requested level.
  if (run.key && s.auth_required) {
    if (role == Role::AuthOff || role == Role::Admin) co_return level;
    if (role == Role::KeyUser) {
      const KeyAccess access = co_await resolve_key_access(*server.shared, *run.key);
      if (access.access == "user") co_return level;
    }
    co_return kInfo;
  }
  co_return level;
}

// Waits for the whole run before answering: 200 if all targets settled, otherwise 424 with a
// message. The request is held by reference and must outlive the coroutine.
Task<ApiResponse> plain_run(NotifyServer server, const ApiRequest& request, NotifyRun run,
                            int level) {
  auto list = std::make_shared<LineList>();
  // The sink shares ownership of the list, so the list lives as long as either of them does.
  const LogSink sink = make_sink([list](const CapturedLog& line) { list->push(line); });
  const Notification notification = to_notification(run.fields);
  const std::vector<TargetResult> reports =
      co_await log_scope(sink, run.notifier, notification, run.filter, run.vars);
  std::vector<CapturedLog> lines = list->take();
  record_counts(request, reports);
  const bool all_sent = all_targets_settled(reports);
  ApiResponse answer;
  // A filtered copy goes to the caller; the full list is kept for the webhook, which applies its
  // own level.
  const auto shown = filter_logs_by_level(lines, level);
  if (all_sent) {
    answer = render_result(request, 200, shown, std::nullopt);
  } else {
    const std::string_view message = run.key ? "One or more notification could not be sent"
                                             : "One or more notifications could not be sent";
    request.event->set_error(std::string(message));
    answer = render_result(request, 424, shown, message);
  }
  // Awaited before the answer is returned, so a slow webhook delays the caller's response.
  co_await run_completion(completion_of(server, request), delivery_outcome_code(reports), all_sent,
                          std::move(lines));
  co_return answer;
}

// `place` is the stream's admission place and request permit: held until the run is over,
// whether its client stays or not.
Task<void> stream_worker(NotifyRun run, std::shared_ptr<StreamChannel> channel, int level,
                         Completion completion, std::shared_ptr<void> place) {
  // The run starts from the event loop, after the answer has gone out.
  co_await completion.platform->sleep(Duration::zero());
  auto list = std::make_shared<LineList>();
  // Lines at or above the caller's level go out at once, and every line is also kept for the
  // webhook. With level 20, a line of level 10 is kept but not sent.
  const LogSink sink = make_sink([list, channel, level](const CapturedLog& line) {
    if (captured_level(line) >= level) channel->send(sse_event("log", log_line_json(line)));
    list->push(line);
  });
  const Notification notification = to_notification(run.fields);
  const std::vector<TargetResult> reports =
      co_await log_scope(sink, run.notifier, notification, run.filter, run.vars);
  const int code = delivery_outcome_code(reports);
  // The result event must come before close, since a closed channel drops whatever is sent to it.
  channel->send(
      sse_event("result", nlohmann::json{{"status", utf8::to_ascii_upper(outcome_name(code))}}));
  channel->close();
  // Runs after the close, so the client's stream can end without waiting for the webhook.
  co_await run_completion(std::move(completion), code, all_targets_settled(reports), list->take());
  place.reset();
}

// Admits the stream, starts its worker and returns the head with the body attached; the events
// follow through the channel.
ApiResponse live_stream(NotifyServer server, const ApiRequest& request, NotifyRun run, int level) {
  StreamAdmission& streams = *server.streams;
  // Adding first and checking the old value makes admission atomic. With max 2 and two open, the
  // call returns 2, the place is given back and the client gets a 503. Checking before adding
  // would let two requests share the last place.
  if (streams.open.fetch_add(1) >= streams.max) {
    streams.open.fetch_sub(1);
    return add_header(error_response(request, 503,
                                     "The server is temporarily unable to start a new live "
                                     "notification stream"),
                      "Retry-After", "15");
  }
  auto body = std::make_shared<StreamBody>();
  // The pointer is null and only its deleter matters. The body and the worker each hold a copy, so
  // the permit and the place are released when the last of them lets go. The deleter refers to the
  // admission object, which must therefore outlive both.
  body->place =
      std::shared_ptr<void>(nullptr, [&streams, permit = server.request_permit](void*) mutable {
        permit.reset();
        streams.open.fetch_sub(1);
      });
  Completion completion = completion_of(server, request);
  request.event->set_stream(true);
  body->channel = std::make_shared<StreamChannel>();
  // Queued before the worker is spawned, so it is the first thing the client receives.
  body->channel->send(sse_comment("connected"));
  // Counted before the spawn, because the end callback lowers the count again and then tells
  // worker_done, if one is set.
  ++streams.workers;
  spawn(stream_worker(std::move(run), body->channel, level, std::move(completion), body->place),
        [&streams] {
          --streams.workers;
          if (streams.worker_done) streams.worker_done();
        });
  ApiResponse answer = make_response(200, "text/event-stream", "");
  answer = add_header(std::move(answer), "Cache-Control", "no-cache");
  answer = add_header(std::move(answer), "X-Accel-Buffering", "no");
  answer.stream = std::move(body);
  return answer;
}

// Works character by character on the input, so the "&" of an inserted entity is not escaped
// again: "<b>" becomes "&lt;b&gt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Messages after close, or after the receiver has gone, are dropped, so the run goes on without a
// client and its sink needs no check.
void StreamChannel::send(std::string message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (gone_) {
      log::debug(kNotifyLog, "stream client went away");
      return;
    }
    queue_.push_back(std::move(message));
    // The waker is copied under the lock and called outside it, so a waker that uses the channel
    // does not deadlock on the mutex.
    wake = waker_;
  }
  if (wake) wake();
}

// Messages already queued stay available to take; only later ones are refused.
void StreamChannel::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = waker_;
  }
  if (wake) wake();
}

// Messages and closed flag are read under one lock. As nothing is queued after close, an empty
// batch with the flag set means the stream is complete.
StreamChannel::Batch StreamChannel::take() {
  std::lock_guard lock(mutex_);
  Batch batch{std::move(queue_), closed_};
  queue_.clear();
  return batch;
}

// Does not signal messages queued earlier, so the receiver has to call take after setting the
// waker and before it first waits.
void StreamChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

// Frees the pending messages and drops the waker, so later sends and closes wake nobody. A send
// that had already copied the waker may still call it.
void StreamChannel::receiver_gone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  queue_.clear();
  waker_ = nullptr;
}

// A line whose level text does not parse counts as level 20.
int captured_level(const CapturedLog& line) { return parse_log_level(line.level).value_or(kInfo); }

// UTC with milliseconds cut off, not rounded: second 0 with 123999999 nanoseconds gives
// "1970-01-01 00:00:00,123". Times before the epoch are shown as the epoch itself.
std::string format_log_time(const CapturedLog& line) {
  const std::time_t seconds = line.seconds < 0 ? 0 : static_cast<std::time_t>(line.seconds);
  const unsigned millis = line.seconds < 0 ? 0 : (line.nanos / 1000000u) % 1000u;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::vector<CapturedLog> filter_logs_by_level(const std::vector<CapturedLog>& lines, int level) {
  std::vector<CapturedLog> out;
  for (const auto& line : lines)
    if (captured_level(line) >= level) out.push_back(line);
  return out;
}

// JSON is tried first, then HTML, then plain text. The message appears in the JSON "error" field,
// or as the plain text when there are no lines; the HTML form shows lines only.
ApiResponse render_result(const ApiRequest& request, std::uint16_t status,
                          const std::vector<CapturedLog>& lines,
                          std::optional<std::string_view> message) {
  if (wants_json(request)) {
    nlohmann::json details = nlohmann::json::array();
    for (const auto& line : lines)
      details.push_back({std::string(line.level), format_log_time(line), line.message});
    nlohmann::json error =
        message ? nlohmann::json(std::string(*message)) : nlohmann::json(nullptr);
    return json_response(
        status, nlohmann::json{{"details", std::move(details)}, {"error", std::move(error)}});
  }
  std::string media;
  // Without an Accept header, the request's own content type decides the form of the answer.
  if (auto accept = header_value(request, "accept"))
    media = utf8::to_ascii_lower(*accept);
  else
    media = content_type_essence(request);
  if (media.find("text/*") != std::string::npos || media.find("text/html") != std::string::npos) {
    std::string html = "<ul class=\"logs\">";
    for (const auto& line : lines)
      html += fmt::format(
          "<li class=\"log_{}\"><div class=\"log_time\">{}</div><div class=\"log_level\">{}"
          "</div><div class=\"log_msg\">{}</div></li>",
          line.level, format_log_time(line), line.level, html_escape(line.message));
    html += "</ul>";
    return make_response(status, "text/html; charset=utf-8", std::move(html));
  }
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} - {} - {}", format_log_time(line), line.level, line.message);
  }
  if (lines.empty() && message) text = std::string(*message);
  return text_response(status, std::move(text));
}

// The JSON is dumped on one line, with line breaks inside strings escaped, so a single data field
// suffices. Invalid UTF-8 is replaced, as the dump would otherwise throw in the middle of a run.
std::string sse_event(std::string_view name, const nlohmann::json& value) {
  return fmt::format("event: {}\ndata: {}\n\n", name,
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A line starting with a colon is ignored by event-stream clients, which makes it fit for keeping
// a connection busy.
std::string sse_comment(std::string_view text) { return fmt::format(": {}\n\n", text); }

nlohmann::json log_line_json(const CapturedLog& line) {
  return nlohmann::json{
      {"asctime", format_log_time(line)},
      {"level", std::string(line.level)},
      {"message", line.message},
      {"service", line.service ? nlohmann::json(*line.service) : nlohmann::json(nullptr)}};
}

// The Accept list is searched first; if it does not name the event stream, the "stream" query
// value decides, with false as the default.
bool wants_stream(const ApiRequest& request) {
  if (auto accept = header_value(request, "accept")) {
    std::string_view rest = *accept;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Parameters are cut off before comparing: in "text/html, text/event-stream;q=0.9" the
      // second item matches.
      item = trim_text(item.substr(0, item.find(';')));
      if (utf8::iequals(item, "text/event-stream")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return parse_flag(api_query_value(request, "stream"), false);
}

std::string_view outcome_name(int code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "partial";
    case 2:
      return "failure";
    case 3:
      return "nomatch";
    default:
      return "timeout";
  }
}

// The level is settled before the run is moved into either path, as it depends on the run's key
// and URL origin.
Task<ApiResponse> run_notify_request(NotifyServer server, const ApiRequest& request,
                                     NotifyRun run) {
  const int level = co_await visible_level(server, request, run);
  if (wants_stream(request))
    co_return live_stream(std::move(server), request, std::move(run), level);
  co_return co_await plain_run(std::move(server), request, std::move(run), level);
}

// Failures are only logged and do not reach the caller, so a broken webhook does not change the
// notification's own result.
Task<void> post_webhook_result(Platform& platform, std::string webhook_url, std::string source,
                               bool all_sent, std::vector<CapturedLog> entries) {
  // The lowered copy serves the scheme test alone; the request is built from the text as given.
  const std::string lower = utf8::to_ascii_lower(webhook_url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    log::warn(kWebhookLog, "The webhook result URL is not using the HTTP protocol");
    co_return;
  }
  nlohmann::json output = nlohmann::json::array();
  for (const auto& e : entries)
    output.push_back({std::string(e.level), format_log_time(e), e.message});
  const nlohmann::json body{
      {"output", std::move(output)}, {"source", std::move(source)}, {"status", all_sent ? 0 : 1}};
  // User information in the URL travels only as Basic credentials.
  const auto sep = webhook_url.find("://");
  const std::string scheme = sep == std::string::npos ? "http" : webhook_url.substr(0, sep);
  const std::string rest = sep == std::string::npos ? webhook_url : webhook_url.substr(sep + 3);
  // A missing separator gives npos, the largest value, so min picks the one that exists; if both
  // are missing, the whole rest is the authority.
  const auto authority_end = std::min(rest.find('/'), rest.find('?'));
  const std::string authority = rest.substr(0, authority_end);
  const std::string tail = authority_end == std::string::npos ? "" : rest.substr(authority_end);
  std::string url = webhook_url;
  std::optional<std::pair<std::string, std::string>> credentials;
  // The last "@" separates user information from host, so an earlier raw "@" stays part of the
  // user information.
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    // Split at the first colon before decoding, so an encoded colon cannot shift the boundary
    // between user and password. Without a colon the password is empty.
    const auto colon = info.find(':');
    credentials.emplace(percent_decode(info.substr(0, colon)),
                        colon == std::string::npos ? "" : percent_decode(info.substr(colon + 1)));
    url = scheme + "://" + authority.substr(at + 1) + tail;
  }
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = set_header(std::move(request), "User-Agent", kWebhookAgent);
  request = json_value_body(std::move(request), body);
  if (credentials)
    request = basic_auth(std::move(request), credentials->first, credentials->second);
  auto response = co_await platform.send_http_request(request);
  if (!response) {
    log::warn(kWebhookLog, "A connection error occurred sending the webhook results: {}",
              response.error().display());
  } else if (response->status < 200 || response->status > 299) {
    log::warn(kWebhookLog, "The webhook result URL returned HTTP {}", response->status);
  }
}

}  // namespace tidewing::app::serve
