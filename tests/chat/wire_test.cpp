// Fluxer (private mode) and Workflows over the real client, against a local Python HTTPS
// server with a certificate of the program's test CA.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/notifier.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace wire_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// wire_server.py: each request answered with the next scripted answer for its path, and
// {"method", "path", "at"} logged per request.
struct WireServer {
  explicit WireServer(const json& script) {
    auto* ca = tw::test::test_ca();
    if (!ca) return;
    const std::string stem = ca->issue("chat-wire", {"IP:127.0.0.1"});
    process = std::make_unique<tw::test::Process>(std::vector<std::string>{
        tw::test::kPython, tw::test::source_dir() + "/tests/chat/wire_server.py", dir.file("port"),
        dir.file("log"), stem + ".crt", stem + ".key", script.dump()});
    if (!process->wait_file(dir.file("port"))) return;
    port = static_cast<std::uint16_t>(std::stoi(tw::test::read_file(dir.file("port"))));
  }
  std::vector<json> log() const {
    std::vector<json> out;
    std::string text = tw::test::read_file(dir.file("log"));
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      out.push_back(json::parse(text.substr(pos, end - pos)));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  tw::test::TempDir dir;
  std::unique_ptr<tw::test::Process> process;
  std::uint16_t port = 0;
};

struct RealRun {
  tw::runtime::Runtime runtime{1};
  tw::PlatformHandle platform = tw::runtime::new_platform(runtime);
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  RealRun() { notifier.asset.storage_mode = tw::StoreMode::Memory; }
  std::vector<tw::TargetResult> run(std::string body, std::string title = {}) {
    tw::Notification n;
    n.body = std::move(body);
    n.title = std::move(title);
    return runtime.run_blocking(tw::run_notify_async(notifier, n));
  }
};

#define NEED_WIRE(server)                                            \
  do {                                                               \
    NEED_PEER("openssl");                                            \
    ASSERT_NE((server).port, 0) << "the HTTPS server did not start"; \
  } while (0)

TEST(ChatOverTheWire, FluxerResendsAfterRetryAfter) {
  const std::string hook = "/api/webhooks/1234567890/abcdefghij_KLMNO-p";
  json script = json::object();
  script[hook] = json::array(
      {json::array({429, {{"Retry-After", "1"}}, "{}"}), json::array({204, json::object(), ""})});
  WireServer server(script);
  NEED_WIRE(server);
  RealRun run;
  ASSERT_TRUE(tw::add_target_url(
      run.notifier,
      fmt::format("fluxers://127.0.0.1:{}/1234567890/abcdefghij_KLMNO-p", server.port)));
  const auto results = run.run("over the wire");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], hook);
  EXPECT_EQ(log[1]["path"], hook);
  EXPECT_GE(log[1]["at"].get<double>() - log[0]["at"].get<double>(), 0.99);
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>())["content"], "over the wire");
}

TEST(ChatOverTheWire, WorkflowsTriggerAndRemoteTemplate) {
  const std::string trigger = "/workflows/AbC-1/triggers/manual/paths/invoke";
  const std::string tmpl =
      R"({"type": "message", "attachments": [{"contentType": "x", "text": "{{app_body}}"}]})";
  json script = json::object();
  script[trigger] = json::array({json::array({202, json::object(), ""})});
  script["/t.json"] = json::array({json::array({200, json::object(), tmpl})});
  WireServer server(script);
  NEED_WIRE(server);
  RealRun run;
  ASSERT_TRUE(tw::add_target_url(
      run.notifier,
      fmt::format(
          "workflow://127.0.0.1:{}/AbC-1/SiG_x?template=https%3A%2F%2F127.0.0.1%3A{}%2Ft.json",
          server.port, server.port)));
  for (const char* body : {"one", "two"}) {
    const auto results = run.run(body);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].delivered())
        << (results[0].last_outcomes.empty() || !results[0].last_outcomes[0].error
                ? std::string("?")
                : results[0].last_outcomes[0].error->display());
  }
  const auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/t.json");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(log[i]["method"], "POST");
    EXPECT_EQ(log[i]["path"],
              trigger + "?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=SiG_x");
  }
  EXPECT_EQ(json::parse(log[2]["body"].get<std::string>())["attachments"][0]["text"], "two");
}

}  // namespace

}  // namespace wire_test
