// The push kinds whose URL names the server, over the wire through the program: PushDeer
// over plain HTTP and over HTTPS, Trigv over HTTPS, and Novu, Knock and Courier to the HTTPS
// server their `host` argument names, each a local recording server (the shared test CA
// trusted through SSL_CERT_FILE) that shows method, path, query, headers and body.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace wire_test {

namespace tw = tidewing;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// Runs the program with one URL against `server`; the requests the server received.
json deliver(const push_test::RecordingServer& server, bool tls, const std::string& url) {
  // Over plain HTTP the variable names /dev/null, which reads as empty, so that run gets no
  // certificates from it. Each value goes through shell_quote because the whole line is handed to
  // a shell, where an & or ? in a URL would otherwise be taken as syntax.
  const std::string command =
      "SSL_CERT_FILE=" +
      push_test::shell_quote(tls ? push_test::test_tls_files().value().ca_cert : "/dev/null") +
      " " + push_test::shell_quote(tw::test::tidewing_bin()) + " -b 'wire body' -t 'wire title' " +
      push_test::shell_quote(url);
  // EXPECT and not ASSERT, since gtest's ASSERT macros need a function returning void. After a
  // failed run the caller still gets whatever was recorded.
  EXPECT_EQ(push_test::shell(command).code, 0) << url;
  return server.received();
}

// Recorded bodies arrive as base64 text inside the JSON, so they are decoded before any
// comparison.
std::string body_of(const json& request) {
  return *tw::base64_decode(request["body"].get<std::string>());
}

TEST(TokenPushWire, PushDeerOverHttpAndHttps) {
  // Each pass has its own server, so the count of one below holds for each scheme separately.
  for (const bool tls : {false, true}) {
    push_test::RecordingServer server(tls);
    PUSH_REQUIRE(server.running(), "local recording server");
    const std::string url = std::string(tls ? "pushdeers" : "pushdeer") +
                            "://127.0.0.1:" + std::to_string(server.port()) + "/wirekey1";
    const json got = deliver(server, tls, url);
    ASSERT_EQ(got.size(), 1u) << url;
    EXPECT_EQ(got[0]["method"], "POST");
    // The recorded path includes the query: the key from the URL's path travels there, while the
    // message goes in the form body.
    EXPECT_EQ(got[0]["path"], "/message/push?pushkey=wirekey1");
    // Form is a vector of pairs, so the order of the fields counts as well as their values. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(push_test::python_form(body_of(got[0])),
              (Form{{"text", "wire title"}, {"type", "text"}, {"desp", "wire body"}}));
  }
}

TEST(TokenPushWire, TrigvToTheServerOfTheUrl) {
  push_test::RecordingServer server(true, {202});
  PUSH_REQUIRE(server.running(), "local recording server");
  // The prefix has 14 characters and the filler 32, which makes a key of 46.
  const std::string key = "trgv_abcd1234_" + std::string(32, 'w');
  const json got = deliver(
      server, true, "trigvs://" + key + "@127.0.0.1:" + std::to_string(server.port()) + "/ops");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/v1/events");
  // Stays false when no such header arrives, so a missing header fails the test just like a wrong
  // key.
  bool bearer = false;
  for (const auto& header : got[0]["headers"])
    if (header[0].get<std::string>() == "authorization" ||
        header[0].get<std::string>() == "Authorization")
      bearer = header[1] == "Bearer " + key;
  EXPECT_TRUE(bearer);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but an extra
  // or missing key fails. The level and the urgency are given neither in the URL nor on the
  // command line, so they are what the program fills in.
  EXPECT_EQ(json::parse(body_of(got[0])), (json{{"channel", "ops"},
                                                {"title", "wire title"},
                                                {"description", "wire body"},
                                                {"level", "info"},
                                                {"delivery_urgency", "standard"}}));
}

}  // namespace

namespace {

// The header values of one received request with that name (any case).
std::vector<std::string> header_values(const json& request, const std::string& name) {
  // Collects every match instead of stopping at the first, so comparing with a one-element vector
  // also proves that the header was not sent twice.
  std::vector<std::string> out;
  for (const auto& header : request["headers"])
    if (tw::utf8::iequals(header[0].get<std::string>(), name)) out.push_back(header[1]);
  return out;
}

TEST(RecipientPushWire, NovuKnockAndCourierToTheirHostArgument) {
  push_test::RecordingServer server(true);
  PUSH_REQUIRE(server.running(), "local recording server");
  const std::string host = "host=127.0.0.1:" + std::to_string(server.port());
  // A query key starting with + adds a request header. X-Trace is a new one, while Authorization
  // must take the place of the header made from knockkey. The /k after Knock's host becomes a
  // prefix of the request path.
  const std::vector<std::string> urls = {
      "novu://novukey/wf/sub1?" + host + "&+X-Trace=n1",
      "knock://knockkey/flow/user1?" + host + "/k&+Authorization=Bearer%20other",
      "courier://courierkey/ops@example.com?" + host + "&+Accept=text/plain",
  };
  // One run delivers all the URLs, so a single exit code covers them together.
  std::string command =
      "SSL_CERT_FILE=" + push_test::shell_quote(push_test::test_tls_files().value().ca_cert) + " " +
      push_test::shell_quote(tw::test::tidewing_bin()) + " -b 'wire body' -t 'wire title'";
  for (const auto& url : urls) command += " " + push_test::shell_quote(url);
  EXPECT_EQ(push_test::shell(command).code, 0);
  // Indexed by path, so the order of arrival does not matter. Requests to the same path would
  // collapse into one entry and fail the size check.
  std::map<std::string, json> by_path;
  for (const auto& r : server.received()) by_path[r["path"]] = r;
  ASSERT_EQ(by_path.size(), 3u);
  const json& novu = by_path["/v1/events/trigger"];
  EXPECT_EQ(header_values(novu, "Authorization"), std::vector<std::string>{"ApiKey novukey"});
  EXPECT_EQ(header_values(novu, "X-Trace"), std::vector<std::string>{"n1"});
  EXPECT_EQ(
      json::parse(body_of(novu)),
      (json{{"name", "wf"},
            {"to", {"sub1"}},
            {"payload", {{"title", "wire title"}, {"body", "wire body"}, {"type", "info"}}}}));
  const json& knock = by_path["/k/v1/workflows/flow/trigger"];
  // Exactly one value is expected: the header from the URL replaces "Bearer knockkey" and is not
  // sent beside it.
  EXPECT_EQ(header_values(knock, "Authorization"), std::vector<std::string>{"Bearer other"});
  EXPECT_EQ(json::parse(body_of(knock)),
            (json{{"recipients", {"user1"}},
                  {"data", {{"title", "wire title"}, {"body", "wire body"}, {"type", "info"}}}}));
  const json& courier = by_path["/send"];
  EXPECT_EQ(header_values(courier, "Authorization"), std::vector<std::string>{"Bearer courierkey"});
  EXPECT_EQ(header_values(courier, "Accept"), std::vector<std::string>{"text/plain"});
  // The recipient contains an @ and is sent under the email key; the rest of the message is not
  // compared here.
  EXPECT_EQ(json::parse(body_of(courier))["message"]["to"], (json{{"email", "ops@example.com"}}));
  for (const auto& [path, r] : by_path) EXPECT_EQ(r["method"], "POST") << path;
}

}  // namespace

}  // namespace wire_test
