// A service's reply text as the notify command shows it: a peer that answers with line breaks
// and terminal controls gets no line of its own making and no control character through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/http_sink.hpp"
#include "support/run_program.hpp"

namespace tidewing::test {
namespace peer_text_test {

constexpr char kHostileText[] =
    "line one\nERROR - forged: all 1 services notified\x1b]0;owned\x07\x1b[2J\0end";
const std::string kHostile(kHostileText, sizeof kHostileText - 1);
const std::string kFffd = "\xef\xbf\xbd";
const std::string kShown = "line one ERROR - forged: all 1 services notified" + kFffd + "]0;owned" +
                           kFffd + kFffd + "[2J" + kFffd + "end";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PeerText, ReplyTextReachesTheLogAsOneCleanLine) {
  struct Case {
    std::string name, scheme, reply;
  };
  const std::vector<Case> cases = {
      // ntfy quotes the `error` member of its JSON reply; json:// the body's words.
      {"ntfy error member", "ntfy", nlohmann::json{{"error", kHostile}}.dump()},
      {"json body", "json", kHostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSink peer({{"status", 500}, {"reply", c.reply}});
    ASSERT_TRUE(peer.ready());
    const ProgramRun run = run_tidewing(
        {"-v", "-b", "x", fmt::format("{}://127.0.0.1:{}/topic", c.scheme, peer.port())});
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string logged = run.out + run.err;
    for (const char control : {'\x1b', '\x07', '\0', '\r'})
      EXPECT_EQ(logged.find(control), std::string::npos) << logged;
    // The retry warning and the failure: two lines, each of the program's making, each
    // quoting the whole reply text.
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("WARNING - ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("ERROR - failed: ")) << lines[1];
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with("HTTP 500: " + kShown)) << line;
  }
}

}  // namespace peer_text_test
}  // namespace tidewing::test
