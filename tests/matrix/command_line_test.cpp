// Matrix webhook modes from the command line: the built program posts to a loopback sink.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/http_sink.hpp"
#include "support/run_program.hpp"

namespace command_line_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

TEST(MatrixCommandLine, MatrixAndHookshotModesReachTheSink) {
  NEED_PEER(tw::test::kPython);
  tw::test::HttpSink sink({{"reply", "{}"}, {"json_body", true}});
  ASSERT_TRUE(sink.ready());
  tw::test::TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path},
                                                  {"XDG_CONFIG_HOME", home.path}};

  const auto matrix = tw::test::run_tidewing(
      {fmt::format("matrix://bot:Hook-tok@127.0.0.1:{}/?mode=matrix", sink.port()), "-t",
       "Disk low", "-b", "only 3% left"},
      env);
  EXPECT_EQ(matrix.code, 0) << matrix.err;
  auto posts = sink.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/api/v1/matrix/hook/Hook-tok");
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(
      posts[0]["body"],
      (json{{"displayName", "bot"}, {"format", "plain"}, {"text", "Disk low\r\nonly 3% left"}}));

  const auto hookshot = tw::test::run_tidewing(
      {fmt::format("matrix://Tok3n@127.0.0.1:{}/?mode=hookshot&path=/hooks/", sink.port()), "-b",
       "a <b>"},
      env);
  EXPECT_EQ(hookshot.code, 0) << hookshot.err;
  posts = sink.requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["path"], "/hooks/Tok3n");
  EXPECT_EQ(posts[1]["body"]["text"], "a <b>");
  EXPECT_EQ(posts[1]["body"]["html"], "a &lt;b&gt;");
  EXPECT_EQ(posts[1]["headers"]["user-agent"], posts[1]["body"]["username"]);
}

}  // namespace

}  // namespace command_line_test
