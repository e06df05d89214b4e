/*
 * Hands each accepted log event to up to two receivers: the capture installed on the running
 * thread and one process-wide sink. emit filters by level, takes its own reference to the sink,
 * then passes the same Event first to the capture and then to the sink. The level starts at 0,
 * below Error, so set_max_level or a ScopedSink has to raise it before any event gets through.
 */
#include "base/log.hpp"

namespace tidewing::log {

namespace detail {
std::atomic<int> g_max_level{0};
}

namespace {

std::mutex& sink_mutex() {
  // Built on first use, so code that logs during another file's static initialisation still finds
  // a constructed mutex; sink_slot works the same way.
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

thread_local CaptureHandle t_capture;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(sink_slot(), std::move(sink));
}

void set_max_level(Level level) { detail::g_max_level.store(static_cast<int>(level)); }

CaptureHandle install_capture(CaptureHandle capture) {
  return std::exchange(t_capture, std::move(capture));
}
void restore_capture(CaptureHandle previous) { t_capture = std::move(previous); }
const CaptureHandle& current_capture() { return t_capture; }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  std::shared_ptr<Sink> sink;
  {
    // The lock covers only the pointer copy. Writing happens outside it, so a sink may call
    // set_sink without deadlock, and the copy keeps a sink alive that another thread replaces
    // meanwhile.
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink && !t_capture) return;
  const Event event{level, std::string(target), std::move(message), std::move(fields)};
  if (t_capture) (*t_capture)(event);
  if (sink) sink->write(event);
}

void CapturingSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CapturingSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.message);
  return out;
}

std::vector<std::string> CapturingSink::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.level == level) out.push_back(e.message);
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink, Level max)
    : previous_level_(detail::g_max_level.load()) {
  previous_ = set_sink(std::move(sink));
  set_max_level(max);
}

ScopedSink::~ScopedSink() {
  // Nested guards must end in reverse order of creation, or an older sink and level replace the
  // current ones.
  set_sink(std::move(previous_));
  detail::g_max_level.store(previous_level_);
}

}  // namespace tidewing::log
