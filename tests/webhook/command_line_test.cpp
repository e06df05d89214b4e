// The self-hosted kinds of this family from the command line: the built program sends to a
// loopback HTTP sink that answers as each server would and records what it received.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/digest.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace command_line_test {

namespace {

namespace tw = tidewing;
using nlohmann::json;

std::vector<json> received(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

TEST(CommandLine, SelfHostedKindsReachTheirServers) {
  NEED_PEER(tw::test::kPython);
  tw::test::TempDir dir;
  const auto port = tw::test::free_port();
  tw::test::Process sink({tw::test::kPython,
                          tw::test::source_dir() + "/tests/webhook/command_line_sink.py",
                          std::to_string(port), dir.file("sink.log")});
  ASSERT_TRUE(sink.wait_port(port));
  const std::map<std::string, std::string> env = {{"HOME", dir.path},
                                                  {"XDG_CONFIG_HOME", dir.path}};
  const std::string host = fmt::format("127.0.0.1:{}", port);

  struct Case {
    std::string url;
    // method, path and a text the body holds, per request
    std::vector<std::tuple<std::string, std::string, std::string>> requests;
    std::pair<std::string, std::string> header;  // one header of the first request
  } cases[] = {
      {"xml://" + host + "/hook",
       {{"POST", "/hook", "<Subject>Title</Subject>"}},
       {"content-type", "application/xml"}},
      {"form://u:p@" + host + "/in",
       {{"POST", "/in", "title=Title&message=the+body"}},
       {"authorization", "Basic " + tw::base64_encode("u:p")}},
      {"hassio://" + host + "/a.b.c/notify.phone",
       {{"POST", "/api/services/notify/phone", "\"message\":\"the body\""}},
       {"authorization", "Bearer a.b.c"}},
      {"kodi://" + host,
       {{"POST", "/jsonrpc", "\"method\":\"GUI.ShowNotification\""}},
       {"content-type", "application/json"}},
      {"enigma2://" + host + "/web",
       {{"GET", "/web/api/message?text=Title%0D%0Athe+body&type=1&timeout=13", ""}},
       {"user-agent", "Tidewing"}},
      {"lametric://K3y@" + host,
       {{"POST", "/api/v2/device/notifications", "\"text\":\"Title\\r\\nthe body\""}},
       {"authorization", "Basic " + tw::base64_encode("dev:K3y")}},
      {"bellcry://" + host + "/abc",
       {{"POST", "/notify", "title=Title&body=the+body&type=info"}},
       {"x-bellcry-config-id", "abc"}},
  };
  // One run for all of them (the program starts once), one target after another.
  std::vector<std::string> args = {"--disable-async", "-t", "Title", "-b", "the body"};
  for (const auto& c : cases) args.push_back(c.url);
  args.push_back("emby://alice:pw@" + host);
  args.push_back("jellyfin://alice:pw@" + host);
  const auto run = tw::test::run_tidewing(args, env);
  EXPECT_EQ(run.code, 0) << run.err;
  const auto posts = received(dir.file("sink.log"));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    ASSERT_GE(posts.size(), seen + c.requests.size()) << c.url;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const auto& [method, path, part] = c.requests[i];
      const json& got = posts[seen + i];
      EXPECT_EQ(got["method"], method) << c.url;
      EXPECT_EQ(got["path"], path) << c.url;
      EXPECT_NE(got["body"].get<std::string>().find(part), std::string::npos)
          << c.url << ": " << got["body"];
    }
    EXPECT_EQ(posts[seen]["headers"][c.header.first], c.header.second) << c.url;
    seen += c.requests.size();
  }

  // Emby and Jellyfin: sign in, look up, one message each; both sign out when the run ends.
  ASSERT_EQ(posts.size(), seen + 8);
  for (std::size_t i = 0; i < 2; ++i, seen += 3) {
    EXPECT_EQ(posts[seen]["path"], "/Users/AuthenticateByName");
    EXPECT_EQ(posts[seen + 1]["path"], "/Sessions?ControllableByUserId=uid-9");
    EXPECT_EQ(posts[seen + 2]["path"], "/Sessions/s1/Message");
    EXPECT_EQ(json::parse(posts[seen + 2]["body"].get<std::string>()),
              (json{{"Header", "Title"}, {"Text", "the body"}, {"TimeoutMs", 60000}}));
  }
  for (std::size_t i = 0; i < 2; ++i, ++seen) {
    EXPECT_EQ(posts[seen]["path"], "/Sessions/Logout");
    EXPECT_EQ(posts[seen]["headers"]["x-mediabrowser-token"], "tok-9");
  }
}

}  // namespace

}  // namespace command_line_test
