// The self-hosted chat services over the real client: HumHub, Synology Chat and Nextcloud
// Talk against a local Python server (plain HTTP, or HTTPS with a certificate of the test CA)
// that records and checks what arrives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace selfhosted_wire_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// selfhosted_wire_server.py: each path answered with its next scripted [status, body], and
// one JSON object logged per request.
struct FakeChatServer {
  FakeChatServer(const json& script, bool tls, std::string secret = {}) {
    std::string cert, key;
    if (tls) {
      auto* ca = tw::test::test_ca();
      if (!ca) return;
      const std::string stem = ca->issue("chat-selfhosted", {"IP:127.0.0.1"});
      cert = stem + ".crt";
      key = stem + ".key";
    }
    process = std::make_unique<tw::test::Process>(std::vector<std::string>{
        tw::test::kPython, tw::test::source_dir() + "/tests/chat/selfhosted_wire_server.py",
        dir.file("port"), dir.file("log"), script.dump(), secret, cert, key});
    if (!process->wait_file(dir.file("port"))) return;
    port = static_cast<std::uint16_t>(std::stoi(tw::test::read_file(dir.file("port"))));
  }
  std::vector<json> log() const {
    std::vector<json> out;
    std::istringstream lines(tw::test::read_file(dir.file("log")));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  tw::test::TempDir dir;
  std::unique_ptr<tw::test::Process> process;
  std::uint16_t port = 0;
};

#define NEED_SELFHOSTED_SERVER(server)                                   \
  do {                                                                   \
    NEED_PEER("openssl");                                                \
    ASSERT_NE((server).port, 0) << "the fake chat server did not start"; \
  } while (0)

std::vector<tw::TargetResult> notify(const std::string& url, tw::Notification notification) {
  tw::runtime::Runtime runtime{1};
  tw::AsyncTidewing notifier = tw::notifier_new(tw::runtime::new_platform(runtime));
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  const auto added = tw::add_target_url(notifier, url);
  EXPECT_TRUE(added) << added.error().display();
  return runtime.run_blocking(tw::run_notify_async(notifier, notification));
}

tw::Notification text(std::string body, std::string title = {}) {
  tw::Notification n;
  n.body = std::move(body);
  n.title = std::move(title);
  return n;
}

std::optional<std::string> header(const json& entry, std::string_view name) {
  for (const auto& pair : entry["headers"])
    if (tw::header_name_equals(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  return std::nullopt;
}

TEST(SelfHostedChatOverTheWire, HumHubRetryUploadsOnlyTheMissingFile) {
  json script = json::object();
  script["/api/v1/post/container/7"] = json::array({json::array({200, R"({"id": 42})"})});
  script["/api/v1/post/42/upload-files"] =
      json::array({json::array({200, "{}"}), json::array({500, "busy"}), json::array({200, "{}"})});
  FakeChatServer server(script, true);
  NEED_SELFHOSTED_SERVER(server);
  auto n = text("report");
  n.attachments = {tw::attachment_from_parts("a.txt", "text/plain", "first"),
                   tw::attachment_from_parts("b.txt", "text/plain", "second")};
  const auto results =
      notify(fmt::format("humhubs://Tok3n@127.0.0.1:{}/7?retry=2&wait=0", server.port), n);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  const auto log = server.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["path"], "/api/v1/post/container/7");
  EXPECT_EQ(log[0]["json"], json({{"data", {{"message", "report"}}}}));
  EXPECT_EQ(header(log[0], "Authorization"), "Bearer Tok3n");
  const std::string upload = "/api/v1/post/42/upload-files";
  const char* files[] = {"a.txt", "b.txt", "b.txt"};
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i]["path"], upload);
    ASSERT_EQ(log[i]["parts"].size(), 1u);
    EXPECT_EQ(log[i]["parts"][0]["name"], "files[]");
    EXPECT_EQ(log[i]["parts"][0]["filename"], files[i - 1]);
  }
  EXPECT_EQ(log[3]["parts"][0]["data"], "second");
}

TEST(SelfHostedChatOverTheWire, SynologyFormHoldsTheJson) {
  FakeChatServer server(json::object(), false);
  NEED_SELFHOSTED_SERVER(server);
  const auto results =
      notify(fmt::format("synology://bot:@127.0.0.1:{}//Tok3n/chat?%2BContent-Type=application/"
                         "x-www-form-urlencoded%3B%20charset%3Dutf-8",
                         server.port),
             text("a & b = \"c\""));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  const auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  // "//Tok3n/chat" keeps the host: the rest of the path stays below it.
  EXPECT_EQ(log[0]["path"],
            "/chat/webapi/entry.cgi?api=SYNO.Chat.External&method=incoming&version=2&token=Tok3n");
  EXPECT_EQ(header(log[0], "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(log[0]["basic"], "bot:");
  ASSERT_EQ(log[0]["form"].size(), 1u);
  EXPECT_EQ(log[0]["form"][0][0], "payload");
  EXPECT_EQ(json::parse(log[0]["form"][0][1].get<std::string>()),
            json({{"text", "a & b = \"c\""}}));
}

TEST(SelfHostedChatOverTheWire, NextcloudTalkBotSignsAndUserSendsBasic) {
  json script = json::object();
  script["/ocs/v2.php/apps/spreed/api/v1/bot/room1/message"] =
      json::array({json::array({201, "{}"})});
  FakeChatServer server(script, true, "Sh4red%41secret");
  NEED_SELFHOSTED_SERVER(server);
  const auto bot = notify(
      fmt::format("nctalks://127.0.0.1:{}/room1/room2?secret=Sh4red%2541secret", server.port),
      text("disk full", "Alert"));
  ASSERT_EQ(bot.size(), 1u);
  EXPECT_TRUE(bot[0].delivered());
  const auto user = notify(fmt::format("nctalks://alice:pa55@127.0.0.1:{}/room3", server.port),
                           text("disk full", "Alert"));
  EXPECT_TRUE(user.at(0).delivered());

  const auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i]["path"],
              fmt::format("/ocs/v2.php/apps/spreed/api/v1/bot/room{}/message", i + 1));
    EXPECT_EQ(log[i]["signature_ok"], true);
    EXPECT_EQ(header(log[i], "X-Nextcloud-Talk-Bot-Random").value_or("").size(), 64u);
    EXPECT_FALSE(header(log[i], "Authorization"));
    EXPECT_EQ(log[i]["json"], json({{"message", "Alert\r\ndisk full"}}));
  }
  EXPECT_NE(header(log[0], "X-Nextcloud-Talk-Bot-Random"),
            header(log[1], "X-Nextcloud-Talk-Bot-Random"));
  EXPECT_EQ(log[2]["path"], "/ocs/v2.php/apps/spreed/api/v1/chat/room3");
  EXPECT_EQ(log[2]["basic"], "alice:pa55");
  EXPECT_FALSE(log[2].contains("signature_ok"));
  EXPECT_EQ(header(log[2], "OCS-APIRequest"), "true");
}

}  // namespace

}  // namespace selfhosted_wire_test
