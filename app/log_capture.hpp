// Capture of the library's log records of one notification run, for the API server: log_scope
// runs the notification with a capture installed around every poll of the run, so that each
// qualifying record the run's own task makes at debug level or above, and one line per
// target's result, reach the server's sink. The written log is not affected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "core/notifier.hpp"

namespace tidewing::app {

// The level words of captured records, indexed trace (0) to error (4).
inline constexpr std::string_view LOG_LEVEL_NAMES[] = {"TRACE", "DEBUG", "INFO", "WARNING",
                                                       "ERROR"};
std::size_t level_index(log::Level level);

struct CapturedLog {
  std::string message;
  std::optional<std::string> service;  // the service id of a per-target result line
  std::int64_t seconds = 0;            // system clock at capture, since the Unix epoch
  std::uint32_t nanos = 0;
  std::string_view level;  // one of LOG_LEVEL_NAMES
};

// Called from whichever thread polls the run; it guards its own state.
using LogSink = std::shared_ptr<const std::function<void(const CapturedLog&)>>;
using CaptureFn = std::shared_ptr<const std::function<void(std::size_t level, std::string_view)>>;

CapturedLog new_captured_log(std::string_view level, std::string message,
                             std::optional<std::string> service);

// The capture function of a run: one CapturedLog per record, to `sink`.
CaptureFn capture_log_record(LogSink sink);

// Whether a record of this target belongs to the library's own log: "tidewing" or below it,
// but not the server's, the storage walker's or the log set-up's own records.
bool capture_target_qualifies(std::string_view target);

// The capture layer over `fn`: events at debug and above whose target qualifies.
log::CaptureHandle capture_layer(CaptureFn fn);

// The result lines of one target: one INFO line when every outcome succeeded, else one ERROR
// line per failed outcome; nothing for a report without outcomes.
void log_outcome_lines(const LogSink& sink, const TargetResult& report);

// Runs one notification with its records and result lines captured into `sink`. Everything
// stays borrowed until the task completes.
Task<std::vector<TargetResult>> log_scope(LogSink sink, const AsyncTidewing& notifier,
                                          const Notification& notification,
                                          std::optional<TagFilter> filter = {},
                                          std::optional<TemplateVars> vars = {});

}  // namespace tidewing::app
