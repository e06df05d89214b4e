// Log output of the tidewing program: the sink behind the library's logging facade, its level
// filter (the -v count), the line layouts, and the common end of a failed write to stdout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/env.hpp"
#include "base/log.hpp"
#include "cli/opts.hpp"

namespace tidewing::app {

// The level words of the command line's layouts ("WARNING", not "WARN").
std::string_view cli_level_word(log::Level level);

// The least severe level written for a -v count: 0 errors only ... 4 or more everything.
log::Level level_for_verbose(std::uint8_t verbose);

// Whether the written log takes an event: its level passes the -v filter, and events whose
// target begins with "request" pass at info and above whatever the count.
bool cli_filter_accepts(log::Level max, const log::Event& event);

// "LEVEL - message name=\"value\" ...\n": no time stamp, no target, no "log." fields.
std::string format_cli_log_line(const log::Event& event);
// The server's text line: UTC time stamp, level, "target:", then the fields as above.
std::string format_server_text_line(const log::Event& event, SystemTime now);
// The server's JSON line: timestamp, level (WARN, not WARNING), the fields, target.
std::string format_server_json_line(const log::Event& event, SystemTime now);

enum class LogLayout { Cli, ServerText, ServerJson };

// Writes the events that pass the filter to one file descriptor, one write per line; a line
// that cannot be written is lost.
class FdLogSink : public log::Sink {
 public:
  FdLogSink(int fd, LogLayout layout, log::Level max) : fd_(fd), layout_(layout), max_(max) {}
  void write(const log::Event& event) override;
  std::string render(const log::Event& event) const;  // "" when the filter refuses it

 private:
  int fd_;
  LogLayout layout_;
  log::Level max_;
};

// Installs the process-wide sink for the mode: stdout when sending, stderr otherwise.
// `log_format` is the server's setting and is read only for Serve.
void init_logging(const CliMode& mode, const Opts& opts, std::string_view log_format = {});

// Ends the process after a failed write to stdout: silently with 0 when the reader went away
// (broken pipe), else with "error: writing to stdout: {}" and exit code 1.
[[noreturn]] void report_stdout_error(std::error_code error);

// Writes all of `text` to stdout, ending the process through report_stdout_error on failure.
void write_stdout(std::string_view text);
// Writes all of `text` to stderr in one call where possible; failures are ignored.
void write_stderr(std::string_view text);

// Where a command's listing goes: stdout in the program, a string in tests.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
};
class StdoutOutput : public Output {
 public:
  void write(std::string_view text) override { write_stdout(text); }
};
class StringOutput : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tidewing::app
