/*
 * Sets up the process log and holds the writers for stdout and stderr. init_logging picks level,
 * layout and descriptor from the mode and installs an FdLogSink; for an event, its write calls
 * render, which filters and formats, and then puts the line out. Two limits work together: the
 * facade's, which may be wider, and the sink's own, which decides what is written. Errors in
 * write_stdout end the process, whereas those in write_stderr and in the log are dropped.
 */
#include "logging.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/service.hpp"

namespace tidewing::app {

std::string_view cli_level_word(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARNING";
    case log::Level::Info:
      return "INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

log::Level level_for_verbose(std::uint8_t verbose) {
  switch (verbose) {
    case 0:
      return log::Level::Error;
    case 1:
      return log::Level::Warn;
    case 2:
      return log::Level::Info;
    case 3:
      return log::Level::Debug;
    default:
      return log::Level::Trace;
  }
}

// Levels grow with detail. With max at Error, a Warn event is dropped, but an Info event whose
// target starts with "request" still passes; a Debug event of that target does not.
bool cli_filter_accepts(log::Level max, const log::Event& event) {
  if (event.level <= max) return true;
  return event.target.starts_with("request") && event.level <= log::Level::Info;
}

namespace {

// A field called "r#type" is shown as "type".
std::string_view field_name(std::string_view name) {
  return name.starts_with("r#") ? name.substr(2) : name;
}

// A log line is one line of printable characters, whatever its message holds.
std::string line_message(const log::Event& event) {
  return utf8::clean_line(event.message, std::string_view::npos);
}

// The message and the shown fields, separated by one blank.
void append_fields(std::string& out, const log::Event& event) {
  out += line_message(event);
  for (const auto& f : event.fields) {
    if (f.name.starts_with("log.")) continue;
    out += ' ';
    out += field_name(f.name);
    out += '=';
    out += debug_quote(f.value);
  }
}

// Rounding down leaves a fraction that is never negative, padded to six digits: 1500 microseconds
// past the second give ".001500".
std::string utc_stamp(SystemTime now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, micros);
}

}  // namespace

std::string format_cli_log_line(const log::Event& event) {
  std::string out = fmt::format("{} - ", cli_level_word(event.level));
  append_fields(out, event);
  out += '\n';
  return out;
}

std::string format_server_text_line(const log::Event& event, SystemTime now) {
  std::string out =
      fmt::format("{} {:>5} {}: ", utc_stamp(now), log::level_name(event.level), event.target);
  append_fields(out, event);
  out += '\n';
  return out;
}

std::string format_server_json_line(const log::Event& event, SystemTime now) {
  // The ordered type writes keys in the order of insertion, so the timestamp comes first.
  nlohmann::ordered_json line;
  line["timestamp"] = utc_stamp(now);
  line["level"] = log::level_name(event.level);
  line["message"] = line_message(event);
  for (const auto& f : event.fields)
    if (!f.name.starts_with("log.")) line[std::string(field_name(f.name))] = f.value;
  line["target"] = event.target;
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw while logging.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// An empty string means the event was filtered out, and write then makes no system call.
std::string FdLogSink::render(const log::Event& event) const {
  if (!cli_filter_accepts(max_, event)) return {};
  switch (layout_) {
    case LogLayout::Cli:
      return format_cli_log_line(event);
    case LogLayout::ServerText:
      return format_server_text_line(event, std::chrono::system_clock::now());
    case LogLayout::ServerJson:
      return format_server_json_line(event, std::chrono::system_clock::now());
  }
  return {};
}

void FdLogSink::write(const log::Event& event) {
  const std::string line = render(event);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is given up; a failing log does not stop the program.
    if (n <= 0) return;
    rest.remove_prefix(std::size_t(n));
  }
}

void init_logging(const CliMode& mode, const Opts& opts, std::string_view log_format) {
  const log::Level max = level_for_verbose(opts.verbose);
  LogLayout layout = LogLayout::Cli;
  int fd = STDERR_FILENO;
  if (std::holds_alternative<mode::Notify>(mode)) fd = STDOUT_FILENO;
  // The facade drops records more verbose than any layer of the stack accepts: at least info
  // (the request log), debug for the server's log capture.
  log::Level bridge = std::max(max, log::Level::Info);
  if (std::holds_alternative<mode::Serve>(mode)) {
    layout = log_format == "json" ? LogLayout::ServerJson : LogLayout::ServerText;
    // This lets debug events reach the capture layer; the sink still gets max, so the written log
    // does not grow.
    bridge = std::max(bridge, log::Level::Debug);
  }
  log::set_sink(std::make_shared<FdLogSink>(fd, layout, max));
  log::set_max_level(bridge);
}

void report_stdout_error(std::error_code error) {
  // A reader that closed the pipe early counts as success. _Exit skips destructors and exit
  // handlers, so no other clean-up runs.
  if (error == std::errc::broken_pipe) std::_Exit(0);
  write_stderr(fmt::format("error: writing to stdout: {}\n", error.message()));
  std::_Exit(1);
}

namespace {
std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // Taken as an error, since a write that makes no progress could otherwise repeat for ever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    text.remove_prefix(std::size_t(n));
  }
  return {};
}
}  // namespace

void write_stdout(std::string_view text) {
  if (auto ec = write_all(STDOUT_FILENO, text)) report_stdout_error(ec);
}

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace tidewing::app
