/*
 * Turns log events and target results into CapturedLog entries and hands them to one sink.
 * log_scope builds two paths: capture_layer filters events by level and target, then passes them
 * to the function from capture_log_record, while the observer given to the run sends result lines
 * through log_outcome_lines. Both end in new_captured_log, which stamps the time and cleans the
 * message. Each path holds its own share of the sink and so keeps it alive.
 */
#include "log_capture.hpp"

#include <chrono>

#include "base/utf8.hpp"

namespace tidewing::app {

// The index follows LOG_LEVEL_NAMES, not the numeric values of the enum; change the two together.
std::size_t level_index(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return 0;
    case log::Level::Debug:
      return 1;
    case log::Level::Info:
      return 2;
    case log::Level::Warn:
      return 3;
    case log::Level::Error:
      return 4;
  }
  return 0;
}

CapturedLog new_captured_log(std::string_view level, std::string message,
                             std::optional<std::string> service) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down, not toward zero, keeps the nanoseconds between 0 and 999999999 even for a time
  // before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // A captured line is shown as one line of an answer, whatever its message holds.
  return CapturedLog{
      utf8::clean_line(message, std::string_view::npos), std::move(service), secs.count(),
      std::uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()),
      level};
}

CaptureFn capture_log_record(LogSink sink) {
  return std::make_shared<const std::function<void(std::size_t, std::string_view)>>(
      [sink = std::move(sink)](std::size_t level, std::string_view message) {
        // A level of 5 or more is shown as ERROR. The word is a view into a constant array, so
        // entries may keep it.
        const std::string_view word = LOG_LEVEL_NAMES[level < 5 ? level : 4];
        (*sink)(new_captured_log(word, std::string(message), std::nullopt));
      });
}

bool capture_target_qualifies(std::string_view target) {
  // The "::" keeps out names that merely begin alike, such as "tidewingx".
  if (target != "tidewing" && !target.starts_with("tidewing::")) return false;
  for (std::string_view own : {"tidewing::serve", "tidewing::storage", "tidewing::logging"})
    if (target.starts_with(own)) return false;
  return true;
}

log::CaptureHandle capture_layer(CaptureFn fn) {
  return std::make_shared<const log::Capture>([fn = std::move(fn)](const log::Event& event) {
    // The level and the target are looked at before anything else.
    if (event.level > log::Level::Debug || !capture_target_qualifies(event.target)) return;
    (*fn)(level_index(event.level), event.message);
  });
}

void log_outcome_lines(const LogSink& sink, const TargetResult& report) {
  if (report.last_outcomes.empty()) return;
  if (report.delivered()) {
    (*sink)(new_captured_log("INFO", fmt::format("Sent {} notification.", report.label),
                             report.service_id));
    return;
  }
  // Steps that succeeded stay silent here, so of three outcomes with one error just one line is
  // sent.
  for (const StepOutcome& outcome : report.last_outcomes) {
    if (!outcome.error) continue;
    (*sink)(new_captured_log(
        "ERROR",
        fmt::format("Failed to send {} notification: {}", report.label, outcome.error->display()),
        report.service_id));
  }
}

Task<std::vector<TargetResult>> log_scope(LogSink sink, const AsyncTidewing& notifier,
                                          const Notification& notification,
                                          std::optional<TagFilter> filter,
                                          std::optional<TemplateVars> vars) {
  // The capture lives in the run's task-local state: it is installed for every poll of the
  // run (Resumer carries it across suspensions) and is gone with the run.
  log::CaptureHandle capture = capture_layer(capture_log_record(sink));
  ResultObserver report = [sink](const TargetResult& result) { log_outcome_lines(sink, result); };
  co_return co_await with_log_capture(std::move(capture),
                                      run_notify_async(notifier, notification, std::move(report),
                                                       std::move(filter), std::move(vars)));
}

}  // namespace tidewing::app
