// The end of both notify routes: run the notification with its log captured, then answer
// with the result as JSON, text or an HTML list, or at once with a live stream of
// server-sent events; count the outcome and post the result webhook. Also the log levels,
// the time stamps of captured lines and the wire form of the events.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "core/notifier.hpp"
#include "log_capture.hpp"
#include "serve/http.hpp"
#include "serve/metrics.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

// What one server notification sends.
struct NotifyFields {
  std::string title;
  std::string body;
  std::vector<Attachment> attachments;
  NotifyType notify_type = NotifyType::Info;
  std::optional<BodyFormat> body_format;
};

// The live streams admitted now (bounded by `max`; a place is held until both the stream's
// answer and its run are over), and the stream workers still running, which the server waits
// for before it stops.
struct StreamAdmission {
  std::atomic<std::uint64_t> open{0};
  std::uint64_t max = 12;
  std::atomic<std::uint64_t> workers{0};
  // Called after a stream worker ended, on the thread it ended on; set before serving.
  std::function<void()> worker_done;
};

struct NotifyRun {
  AsyncTidewing notifier;
  NotifyFields fields;
  std::optional<TagFilter> filter;
  TemplateVars vars;
  std::optional<std::string> key;  // a send through a stored configuration
  bool server_urls = false;        // the URLs are the server's `stateless_urls`
};

Task<ApiResponse> run_notify_request(NotifyServer server, const ApiRequest& request, NotifyRun run);

// The level number of a captured line (a word without a number counts as INFO).
int captured_level(const CapturedLog& line);
// "2026-01-31 08:05:09,042" in UTC; a time before the epoch as the epoch.
std::string format_log_time(const CapturedLog& line);
std::vector<CapturedLog> filter_logs_by_level(const std::vector<CapturedLog>& lines, int level);

ApiResponse render_result(const ApiRequest& request, std::uint16_t status,
                          const std::vector<CapturedLog>& lines,
                          std::optional<std::string_view> message);

std::string sse_event(std::string_view name, const nlohmann::json& value);
std::string sse_comment(std::string_view text);
// The JSON of a line in a "log" event.
nlohmann::json log_line_json(const CapturedLog& line);

// Whether the caller asked for a live stream (Accept item, or the `stream` query flag).
bool wants_stream(const ApiRequest& request);

// "success", "partial", "failure", "nomatch" or "timeout" for an outcome code.
std::string_view outcome_name(int code);

// Posts {"output", "source", "status"} to the result webhook; failures are only logged.
Task<void> post_webhook_result(Platform& platform, std::string webhook_url, std::string source,
                               bool all_sent, std::vector<CapturedLog> entries);

}  // namespace tidewing::app::serve
