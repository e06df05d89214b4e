// The self-hosted kinds of this family from the command line: the built program sends to a
// loopback HTTP sink that answers as each server would and records what it received.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "support/http_sink.hpp"
#include "support/run_program.hpp"

namespace command_line_test {

namespace {

namespace tw = tidewing;
using nlohmann::json;

TEST(CommandLine, SelfHostedKindsReachTheirServers) {
  NEED_PEER(tw::test::kPython);
  tw::test::TempDir dir;
  // Answers as Emby (sign-in, sessions, message) and Enigma2 would; "{}" otherwise.
  const json emby_login = {{"AccessToken", "tok-9"}, {"User", {{"Id", "uid-9"}}}};
  tw::test::HttpSink sink(
      {{"reply", "{}"},
       {"headers", {{"Content-Type", "application/json"}}},
       {"routes",
        json::array({{{"path", ".*/Users/AuthenticateByName$"}, {"reply", emby_login.dump()}},
                     {{"path", "/Sessions\\?"}, {"reply", R"([{"Id": "s1"}])"}},
                     {{"path", "/Sessions/"}, {"status", 204}, {"reply", ""}},
                     {{"path", ".*/api/message\\?"}, {"reply", R"({"result": true})"}}})}});
  ASSERT_TRUE(sink.ready());
  const auto port = sink.port();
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
  const auto posts = sink.requests();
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
