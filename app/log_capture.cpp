#include "log_capture.hpp"

#include <chrono>

namespace tidewing::app {

namespace {
thread_local CaptureFn t_capture;
}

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
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return CapturedLog{
      std::move(message), std::move(service), secs.count(),
      std::uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()),
      level};
}

CaptureFn capture_log_record(LogSink sink) {
  return std::make_shared<const std::function<void(std::size_t, std::string_view)>>(
      [sink = std::move(sink)](std::size_t level, std::string_view message) {
        const std::string_view word = LOG_LEVEL_NAMES[level < 5 ? level : 4];
        (*sink)(new_captured_log(word, std::string(message), std::nullopt));
      });
}

bool capture_target_qualifies(std::string_view target) {
  if (target != "tidewing" && !target.starts_with("tidewing::")) return false;
  for (std::string_view own : {"tidewing::serve", "tidewing::storage", "tidewing::logging"})
    if (target.starts_with(own)) return false;
  return true;
}

CaptureSlot::CaptureSlot(CaptureFn fn) : previous_(std::exchange(t_capture, std::move(fn))) {}
CaptureSlot::~CaptureSlot() { t_capture = std::move(previous_); }

void CapturingLogSink::write(const log::Event& event) {
  if (inner_) inner_->write(event);
  // Capture looks at the slot and the target before anything else.
  if (!t_capture || event.level > log::Level::Debug) return;
  if (!capture_target_qualifies(event.target)) return;
  (*t_capture)(level_index(event.level), event.message);
}

}  // namespace tidewing::app
