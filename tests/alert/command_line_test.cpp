// The self-hosted alerting services from the command line: the built program posts to a
// loopback HTTP sink, which records what it received.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_sink.hpp"
#include "support/run_program.hpp"

namespace command_line_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// The sink is not cleared between the two runs, so its list grows: the first run adds entries 0
// and 1, the second adds entry 2.
TEST(CommandLine, GoAlertAndFlowtriqReachTheirServers) {
  NEED_PEER(tw::test::kPython);
  tw::test::TempDir dir;
  // With json_body set the recorded body is a JSON value and not text, so the checks below compare
  // objects and key order plays no part.
  tw::test::HttpSink sink({{"status", 202}, {"json_body", true}});
  ASSERT_TRUE(sink.ready());
  const auto port = sink.port();
  // Both variables point into the temporary directory, so configuration under the real home
  // directory does not take part.
  const std::map<std::string, std::string> env = {{"HOME", dir.path},
                                                  {"XDG_CONFIG_HOME", dir.path}};

  const std::string key1 = "0a1b2c3d-0000-1111-2222-333344445555";
  const std::string key2 = "ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb";
  const auto goalert =
      tw::test::run_tidewing({fmt::format("goalert://127.0.0.1:{}/{}/{}", port, key1, key2), "-t",
                              "Up", "-b", "all good", "-n", "success"},
                             env);
  EXPECT_EQ(goalert.code, 0) << goalert.err;
  auto posts = sink.requests();
  ASSERT_EQ(posts.size(), 2u);
  // One URL with two keys gives one post per key, in the order of the URL. The key arrives as the
  // bearer token, and the type success becomes the action close.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(posts[i]["path"], "/api/v2/generic/incoming");
    EXPECT_EQ(posts[i]["headers"]["authorization"], "Bearer " + (i == 0 ? key1 : key2));
    EXPECT_EQ(posts[i]["headers"]["user-agent"], "Tidewing");
    EXPECT_EQ(posts[i]["body"],
              (json{{"summary", "Up"}, {"details", "all good"}, {"action", "close"}}));
  }

  const auto flowtriq =
      tw::test::run_tidewing({fmt::format("flowtriq://K3y@127.0.0.1:{}/hooks/alerts/", port), "-t",
                              "Down", "-b", "x", "-n", "failure"},
                             env);
  EXPECT_EQ(flowtriq.code, 0) << flowtriq.err;
  posts = sink.requests();
  ASSERT_EQ(posts.size(), 3u);
  // The trailing slash of the URL path is dropped, and the user part K3y travels as the x-api-key
  // header. The type failure is sent as it stands and also sets the severity to critical.
  EXPECT_EQ(posts[2]["path"], "/hooks/alerts");
  EXPECT_EQ(posts[2]["headers"]["x-api-key"], "K3y");
  EXPECT_EQ(posts[2]["body"], (json{{"title", "Down"},
                                    {"body", "x"},
                                    {"severity", "critical"},
                                    {"type", "failure"},
                                    {"source", "bellcry"}}));
}

}  // namespace

}  // namespace command_line_test
