// The library's structured logging facade: events with a level, a target such as
// `tidewing::plan`, a message and named fields, delivered to one replaceable sink.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_capture.hpp"

namespace tidewing::log {

// Ordered from the most to the least severe, so that `level <= max` means "enabled".
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink; returns the previous one. The default sink discards.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// Events above this level are not built at all. Until it is set, nothing is enabled.
void set_max_level(Level level);
inline bool enabled(Level level);

void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

// A sink that keeps every event, for tests.
class CapturingSink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Messages of the events at `level` (all levels when none is given).
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a sink for the lifetime of the guard and puts the previous one back afterwards.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink, Level max = Level::Trace);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
  int previous_level_;
};

namespace detail {
extern std::atomic<int> g_max_level;
}
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace tidewing::log
