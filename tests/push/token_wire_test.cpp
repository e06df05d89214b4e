// The token push kinds whose URL names the server, over the wire through the program: PushDeer
// over plain HTTP and over HTTPS, and Trigv over HTTPS, each to a local recording server (the
// shared test CA trusted through SSL_CERT_FILE) that shows method, path, query and body.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace tw = tidewing;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// Runs the program with one URL against `server`; the requests the server received.
json deliver(const push_test::RecordingServer& server, bool tls, const std::string& url) {
  const std::string command =
      "SSL_CERT_FILE=" + push_test::shell_quote(tls ? push_test::test_tls_files()->ca_cert : "/dev/null") + " " +
      push_test::shell_quote(tw::test::tidewing_bin()) + " -b 'wire body' -t 'wire title' " + push_test::shell_quote(url);
  EXPECT_EQ(push_test::shell(command).code, 0) << url;
  return server.received();
}

std::string body_of(const json& request) { return *tw::base64_decode(request["body"].get<std::string>()); }

TEST(TokenPushWire, PushDeerOverHttpAndHttps) {
  for (const bool tls : {false, true}) {
    push_test::RecordingServer server(tls);
    PUSH_REQUIRE(server.running(), "local recording server");
    const std::string url = std::string(tls ? "pushdeers" : "pushdeer") + "://127.0.0.1:" + std::to_string(server.port()) + "/wirekey1";
    const json got = deliver(server, tls, url);
    ASSERT_EQ(got.size(), 1u) << url;
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_EQ(got[0]["path"], "/message/push?pushkey=wirekey1");
    EXPECT_EQ(push_test::python_form(body_of(got[0])),
              (Form{{"text", "wire title"}, {"type", "text"}, {"desp", "wire body"}}));
  }
}

TEST(TokenPushWire, TrigvToTheServerOfTheUrl) {
  push_test::RecordingServer server(true, {202});
  PUSH_REQUIRE(server.running(), "local recording server");
  const std::string key = "trgv_abcd1234_" + std::string(32, 'w');
  const json got = deliver(server, true, "trigvs://" + key + "@127.0.0.1:" + std::to_string(server.port()) + "/ops");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/v1/events");
  bool bearer = false;
  for (const auto& header : got[0]["headers"])
    if (header[0].get<std::string>() == "authorization" || header[0].get<std::string>() == "Authorization")
      bearer = header[1] == "Bearer " + key;
  EXPECT_TRUE(bearer);
  EXPECT_EQ(json::parse(body_of(got[0])), (json{{"channel", "ops"}, {"title", "wire title"}, {"description", "wire body"},
                                                {"level", "info"}, {"delivery_urgency", "standard"}}));
}

}  // namespace
