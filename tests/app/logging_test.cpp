/*
 * Checks the text that the log layouts produce and the rule that picks which events are written.
 * The layout functions are called directly first, then through FdLogSink::render, which applies
 * the level filter and returns the line as a string. That return value is what the tests compare,
 * so the sinks are built on descriptor -1 and need no real output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace tidewing::app {
namespace logging_test {

using log::Event;
using log::Level;

TEST(Logging, CliLineLayout) {
  struct Case {
    Event event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{Level::Warn, "tidewing::plan", "slow down", {}}, "WARNING - slow down\n"},
      {{Level::Error, "tidewing", "failed: x", {}}, "ERROR - failed: x\n"},
      {{Level::Info,
        "t",
        "sent",
        {{"count", "2"}, {"log.target", "tidewing::x"}, {"r#type", "a\"b\n"}}},
       "INFO - sent count=\"2\" type=\"a\\\"b\\n\"\n"},
      {{Level::Debug, "t", "m", {{"log.file", "x.cpp"}, {"log.line", "3"}}}, "DEBUG - m\n"},
      {{Level::Trace, "t", "", {{"k", "\x01\\"}}}, "TRACE -  k=\"\\u{1}\\\\\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_cli_log_line(c.event), c.line);
}

TEST(Logging, VerboseCountSetsTheWrittenLevels) {
  // For each -v count, which of error, warning, info, debug, trace are written.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "E...."}, {1, "EW..."}, {2, "EWI.."}, {3, "EWID."}, {4, "EWIDT"}, {255, "EWIDT"},
  };
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (const auto& [count, expect] : cases) {
    const Level max = level_for_verbose(std::uint8_t(count));
    std::string got, request;
    for (Level l : levels) {
      // The string built so far has one character per level already tried, so its size indexes the
      // letter of the current level. This works only while levels[] keeps the order of "EWIDT".
      got += cli_filter_accepts(max, {l, "tidewing", "m", {}}) ? "EWIDT"[got.size()] : '.';
      request += cli_filter_accepts(max, {l, "request", "m", {}}) ? "EWIDT"[request.size()] : '.';
    }
    EXPECT_EQ(got, expect) << count;
    // The server's request log is written at info and above whatever the count.
    EXPECT_EQ(request.substr(0, 3), "EWI") << count;
    // Debug and trace get no exemption: at count 0 both stay dots, at count 3 only debug is
    // written.
    EXPECT_EQ(request.substr(3), expect.substr(3)) << count;
  }
  // The exemption looks at how the target text begins, so "requests::x" passes while "request"
  // further along does not.
  EXPECT_TRUE(cli_filter_accepts(Level::Error, {Level::Info, "requests::x", "m", {}}));
  EXPECT_FALSE(cli_filter_accepts(Level::Error, {Level::Info, "tidewing::request", "m", {}}));
}

TEST(Logging, ServerLines) {
  const SystemTime at = SystemTime(std::chrono::seconds(1'700'000'000));
  const Event e{Level::Warn, "tidewing::serve", "slow", {{"path", "/x"}, {"log.file", "a"}}};
  EXPECT_EQ(format_server_text_line(e, at),
            "2023-11-14T22:13:20.000000Z  WARN tidewing::serve: slow path=\"/x\"\n");
  const std::string json = format_server_json_line(e, at);
  ASSERT_TRUE(json.ends_with("}\n"));
  // The first newline found is also the last character, so the record cannot span two lines.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  // ordered_json keeps the keys as written; the plain json type would sort them and hide the order
  // checked below.
  const auto parsed = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "path", "target"}));
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_EQ(parsed["target"], "tidewing::serve");
  EXPECT_EQ(parsed["timestamp"], "2023-11-14T22:13:20.000000Z");
}

// Whatever a message holds, each layout writes one line without control characters.
TEST(Logging, EveryLayoutWritesOneLine) {
  // The bytes c2 9b are the UTF-8 form of U+009B, a control character outside ASCII. Line breaks
  // are expected to turn into spaces and other controls into U+FFFD.
  const Event forged{Level::Warn, "tidewing", "a\nERROR - forged\r\x1b]0;t\x07\xc2\x9b", {}};
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(FdLogSink(-1, LogLayout::Cli, Level::Info).render(forged),
            "WARNING - a ERROR - forged " + fffd + "]0;t" + fffd + fffd + "\n");
  for (const LogLayout layout : {LogLayout::ServerText, LogLayout::ServerJson}) {
    const std::string line = FdLogSink(-1, layout, Level::Info).render(forged);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    // Finding the space here shows that the JSON layout also replaces the line break, rather than
    // escaping it as \n.
    EXPECT_NE(line.find("a ERROR - forged"), std::string::npos) << line;
  }
}

TEST(Logging, SinkRendersByLayoutAndFilter) {
  const Event info{Level::Info, "tidewing", "hello", {}};
  // An event the filter rejects renders as an empty string, without even a newline.
  EXPECT_EQ(FdLogSink(-1, LogLayout::Cli, Level::Warn).render(info), "");
  EXPECT_EQ(FdLogSink(-1, LogLayout::Cli, Level::Info).render(info), "INFO - hello\n");
  EXPECT_TRUE(FdLogSink(-1, LogLayout::ServerJson, Level::Info)
                  .render(info)
                  .starts_with("{\"timestamp\":"));
}

}  // namespace logging_test
}  // namespace tidewing::app
