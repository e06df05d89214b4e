// A service's reply text in the answer of a stateless notify: the captured lines are one line
// each, hold no control character and quote at most a cut of the reply, whatever it holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "server_harness.hpp"
#include "support/http_sink.hpp"

namespace tidewing::test {
namespace serve_peer_text_test {

using Json = nlohmann::json;

constexpr char kHostileText[] =
    "line one\n2026-01-01 00:00:00,000 - INFO - forged\x1b]0;owned\x07\x1b[2J\0end";
const std::string kHostile(kHostileText, sizeof kHostileText - 1);
const std::string kFffd = "\xef\xbf\xbd";

TEST(ServePeerText, AnswersQuoteRepliesAsOneCutLine) {
  // One peer answers with ntfy's error member holding line breaks and terminal controls, the
  // other with one of 100,000 characters.
  HttpSink shape({{"status", 500}, {"reply", Json{{"error", kHostile}}.dump()}});
  HttpSink long_error(
      {{"status", 500}, {"reply", Json{{"error", std::string(100'000, 'x')}}.dump()}});
  ASSERT_TRUE(shape.ready());
  ASSERT_TRUE(long_error.ready());
  TempDir cfg;
  Server s({"--storage-mode", "memory", "--config-dir", cfg.path});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const auto url = [](const HttpSink& peer) {
    return "ntfy://127.0.0.1:" + std::to_string(peer.port()) + "/topic";
  };
  const std::string send =
      "-X POST -H 'Content-Type: application/json' -d '" +
      Json{{"urls", Json::array({url(shape), url(long_error)})}, {"body", "b"}}.dump() + "' ";

  const Reply text = curl(send + "-H 'Accept: text/plain' " + s.url("/notify"));
  EXPECT_EQ(text.status, 424) << text.body;
  for (const char control : {'\x1b', '\x07', '\0', '\r'})
    EXPECT_EQ(text.body.find(control), std::string::npos) << text.body;
  // Per target the retry warning and the failure: four lines of the server's making.
  std::istringstream lines(text.body);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.find(" - WARNING - ") == 23 || line.find(" - ERROR - ") == 23) << line;
    EXPECT_LT(line.size(), 400u) << line;
  }
  EXPECT_EQ(count, 4u) << text.body;
  EXPECT_NE(text.body.find("HTTP 500: line one 2026-01-01 00:00:00,000 - INFO - forged" + kFffd +
                           "]0;owned" + kFffd + kFffd + "[2J" + kFffd + "end"),
            std::string::npos)
      << text.body;
  EXPECT_NE(text.body.find("HTTP 500: " + std::string(200, 'x') + "...\n"), std::string::npos);

  const Reply json = curl(send + s.url("/notify"));
  const Json answer = Json::parse(json.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << json.body;
  ASSERT_EQ(answer["details"].size(), 4u) << json.body;
  EXPECT_LT(json.body.size(), 2000u);
}

}  // namespace serve_peer_text_test
}  // namespace tidewing::test
