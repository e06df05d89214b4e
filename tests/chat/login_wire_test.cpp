// Mattermost and Rocket.Chat over the real client, sent by the tidewing program to a local
// Python server that plays their APIs (HTTPS with a certificate of the test CA, or plain HTTP)
// and reads every multipart body with Python's email parser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "chat_support.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace login_wire_test {

namespace tw = tidewing;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

struct FakeServer {
  explicit FakeServer(bool https) {
    std::string cert = "-", key = "-";
    if (https) {
      ca = tw::test::test_ca();
      if (!ca) return;
      const std::string stem = ca->issue("selfhosted-wire", {"IP:127.0.0.1"});
      cert = stem + ".crt";
      key = stem + ".key";
    }
    process = std::make_unique<tw::test::Process>(std::vector<std::string>{
        tw::test::kPython, tw::test::source_dir() + "/tests/chat/login_wire_server.py",
        dir.file("port"), dir.file("log"), cert, key});
    if (!process->wait_file(dir.file("port"))) return;
    port = static_cast<std::uint16_t>(std::stoi(tw::test::read_file(dir.file("port"))));
  }
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(dir.file("log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out = {{"HOME", dir.path}, {"XDG_CONFIG_HOME", dir.path}};
    if (ca) out["SSL_CERT_FILE"] = ca->ca_cert;
    return out;
  }
  tw::test::TempDir dir;
  tw::test::TestCa* ca = nullptr;
  std::unique_ptr<tw::test::Process> process;
  std::uint16_t port = 0;
};

#define NEED_LOGIN_SERVER(server, https)                            \
  do {                                                              \
    NEED_PEER(tw::test::kPython);                                   \
    if (https) NEED_PEER("openssl");                                \
    ASSERT_NE((server).port, 0) << "the fake server did not start"; \
  } while (0)

std::vector<std::string> request_lines(const std::vector<json>& log) {
  std::vector<std::string> out;
  for (const auto& entry : log)
    out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
  return out;
}

// The names of the headers of one request, lower-cased, in the order they arrived.
std::vector<std::string> header_names(const json& entry) {
  std::vector<std::string> out;
  for (const auto& pair : entry["headers"]) {
    std::string name = pair[0];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(name);
  }
  return out;
}

std::string header_value(const json& entry, std::string_view lower_name) {
  const auto names = header_names(entry);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == lower_name) return entry["headers"][i][1];
  return "";
}

TEST(LoginApiWire, MattermostBotLooksUpOnceAcrossRuns) {
  FakeServer server(true);
  NEED_LOGIN_SERVER(server, true);
  tw::test::write_file(server.dir.file("a.txt"), "first file");
  tw::test::write_file(server.dir.file("b.csv"), "x,y\n1,2\n");
  const std::string storage = server.dir.file("storage");
  const std::vector<std::string> args = {
      fmt::format("mmosts://127.0.0.1:{}/bot-tok?team=ops&to=%23town", server.port),
      "-b",
      "hello",
      "--attach",
      server.dir.file("a.txt"),
      "--attach",
      server.dir.file("b.csv"),
      "-S",
      storage};

  auto run = tw::test::run_tidewing(args, server.env());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  auto log = server.log();
  const std::vector<std::string> first = {"GET /api/v4/teams/name/ops/channels/name/town",
                                          "POST /api/v4/files", "POST /api/v4/files",
                                          "POST /api/v4/posts"};
  ASSERT_EQ(request_lines(log), first);
  EXPECT_EQ(header_value(log[0], "authorization"), "Bearer bot-tok");
  EXPECT_EQ(header_value(log[0], "accept"), "application/json");
  for (std::size_t i : {1u, 2u}) {
    const auto& parts = log[i]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["name"], "channel_id");
    EXPECT_EQ(parts[0]["data"], "chan-town");
    EXPECT_EQ(parts[1]["name"], "files");
    EXPECT_EQ(parts[1]["filename"], i == 1 ? "a.txt" : "b.csv");
    EXPECT_EQ(parts[1]["data"], i == 1 ? "first file" : "x,y\n1,2\n");
  }
  EXPECT_EQ(
      json::parse(log[3]["body"].get<std::string>()),
      (json{
          {"channel_id", "chan-town"}, {"message", "hello"}, {"file_ids", {"file-1", "file-2"}}}));

  // The channel id is in the store with its 20 days to live.
  const auto stored = chat::python(R"(import glob, json, sys, time
files = glob.glob(sys.stdin.read().strip() + "/*/cache.json")
entry = json.load(open(files[0]))["c:town"]
print(json.dumps({"files": len(files), "value": entry["v"], "ahead": entry["x"] - time.time()}))
)",
                                   storage);
  ASSERT_TRUE(stored);
  const json cache = json::parse(*stored);
  EXPECT_EQ(cache["files"], 1);
  EXPECT_EQ(cache["value"], "chan-town");
  EXPECT_NEAR(cache["ahead"].get<double>(), 1'728'000.0, 120.0);

  run = tw::test::run_tidewing(args, server.env());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  log = server.log();
  const std::vector<std::string> second = {"POST /api/v4/files", "POST /api/v4/files",
                                           "POST /api/v4/posts"};
  ASSERT_EQ(request_lines({log.begin() + 4, log.end()}), second);
  EXPECT_EQ(json::parse(log.back()["body"].get<std::string>())["file_ids"],
            (json{"file-3", "file-4"}));
}

TEST(LoginApiWire, MattermostWebhookUserNameAndIcon) {
  FakeServer server(false);
  NEED_LOGIN_SERVER(server, false);
  for (const char* query :
       {"", "?botname=robot&icon_url=https%3A%2F%2Fx.io%2Fi.png", "?image=no"}) {
    const auto run = tw::test::run_tidewing(
        {fmt::format("mmost://127.0.0.1:{}/hook-key{}", server.port, query), "-b", "hi"},
        server.env());
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }
  const auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  std::vector<json> bodies;
  for (const auto& entry : log) {
    EXPECT_EQ(entry["path"], "/hooks/hook-key");
    bodies.push_back(json::parse(entry["body"].get<std::string>()));
  }
  EXPECT_EQ(bodies[0]["username"], "Tidewing");
  EXPECT_TRUE(bodies[0]["icon_url"].get<std::string>().starts_with("https://")) << bodies[0];
  EXPECT_EQ(bodies[1],
            (json{{"text", "hi"}, {"username", "robot"}, {"icon_url", "https://x.io/i.png"}}));
  EXPECT_EQ(bodies[2], (json{{"text", "hi"}, {"username", "Tidewing"}}));
}

TEST(LoginApiWire, RocketChatBasicLogsInPostsAndLogsOut) {
  FakeServer server(true);
  NEED_LOGIN_SERVER(server, true);
  const auto run = tw::test::run_tidewing(
      {fmt::format("rockets://bob:Secr3t-pw@127.0.0.1:{}/%23general/@alice?avatar=no", server.port),
       "-b", "hi"},
      server.env());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto log = server.log();
  const std::vector<std::string> expected = {"POST /api/v1/login", "POST /api/v1/chat.postMessage",
                                             "POST /api/v1/chat.postMessage",
                                             "POST /api/v1/logout"};
  ASSERT_EQ(request_lines(log), expected);
  EXPECT_EQ(log[0]["form"], json::array({json::array({"username", "bob"}),
                                         json::array({"password", "Secr3t-pw"})}));
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()),
            (json{{"text", "hi"}, {"channel", "@alice"}}));
  EXPECT_EQ(json::parse(log[2]["body"].get<std::string>()),
            (json{{"text", "hi"}, {"channel", "#general"}}));
  for (std::size_t i : {1u, 2u, 3u}) {
    const auto names = header_names(log[i]);
    const auto token = std::find(names.begin(), names.end(), "x-auth-token");
    const auto user = std::find(names.begin(), names.end(), "x-user-id");
    ASSERT_NE(token, names.end());
    ASSERT_NE(user, names.end());
    EXPECT_LT(token, user) << "X-Auth-Token goes before X-User-Id";
    EXPECT_EQ(header_value(log[i], "x-auth-token"), "auth-tok");
    EXPECT_EQ(header_value(log[i], "x-user-id"), "user-1");
  }
  EXPECT_EQ(log[3]["body"], "");
}

TEST(LoginApiWire, RocketChatWebhookWithoutTargets) {
  FakeServer server(false);
  NEED_LOGIN_SERVER(server, false);
  const auto run = tw::test::run_tidewing(
      {fmt::format("rocket://abc/def@127.0.0.1:{}?avatar=no", server.port), "-b", "hi"},
      server.env());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto log = server.log();
  ASSERT_EQ(request_lines(log), std::vector<std::string>{"POST /hooks/abc/def"});
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), (json{{"text", "hi"}}));
}

}  // namespace

}  // namespace login_wire_test
