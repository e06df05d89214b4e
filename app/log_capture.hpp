// Capture of the library's log records of one notification run, for the API server: while a
// capture function is installed on the running thread, every qualifying record at debug level
// or above is handed to it as well as written as usual.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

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

using LogSink = std::shared_ptr<const std::function<void(const CapturedLog&)>>;
using CaptureFn = std::shared_ptr<const std::function<void(std::size_t level, std::string_view)>>;

CapturedLog new_captured_log(std::string_view level, std::string message,
                             std::optional<std::string> service);

// The capture function that log_scope installs: one CapturedLog per record, to `sink`.
CaptureFn capture_log_record(LogSink sink);

// Whether a record of this target belongs to the library's own log: "tidewing" or below it,
// but not the server's, the storage walker's or the log set-up's own records.
bool capture_target_qualifies(std::string_view target);

// Installs `fn` as this thread's capture function for the guard's lifetime (one poll of a
// captured run), restoring what was there before.
class CaptureSlot {
 public:
  explicit CaptureSlot(CaptureFn fn);
  ~CaptureSlot();
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

 private:
  CaptureFn previous_;
};

// A sink that writes through `inner` and also feeds the installed capture function.
class CapturingLogSink : public log::Sink {
 public:
  explicit CapturingLogSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}
  void write(const log::Event& event) override;

 private:
  std::shared_ptr<log::Sink> inner_;
};

}  // namespace tidewing::app
