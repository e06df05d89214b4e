// Server discovery on the recording platform: the well-known document, its checks, the stored
// result and the waiting call that resumes with the discovered base URL or fails without a
// request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix_support.hpp"
#include "services/matrix/server/auth.hpp"

namespace discovery_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using nlohmann::json;
using testing::Contains;
using tw::test::matrix::Frame;

namespace {

constexpr const char* kSecure = "matrixs://u:p@hs.example/!r?discovery=yes";
constexpr const char* kWellKnown = "https://hs.example/.well-known/matrix/client";

std::vector<std::string> urls(const Frame& f) {
  std::vector<std::string> out;
  for (const auto& r : f.platform->requests) out.push_back(r.url());
  return out;
}

TEST(MatrixDiscovery, DiscoveredBaseUrlIsUsedAndKeptForADay) {
  Frame f(kSecure);
  f.platform->respond_json(200, json{{"m.homeserver", {{"base_url", "https://m.example:8448//"}}}});
  f.platform->respond_json(200, json{{"versions", {"v1.1"}}});
  f.platform->respond_json(200, json{{"joined_rooms", json::array()}});
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep())));
  EXPECT_EQ(urls(f),
            (std::vector<std::string>{kWellKnown, "https://m.example:8448/_matrix/client/versions",
                                      "https://m.example:8448/_matrix/client/v3/joined_rooms"}));
  EXPECT_TRUE(f.got->ok);
  EXPECT_EQ(f.store->get("__discovery_base"), json("https://m.example:8448"));
  EXPECT_EQ(f.store->get("__discovery_identity"), json(""));
  // The next call asks nothing more.
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep())));
  EXPECT_EQ(f.platform->requests.size(), 4u);
  EXPECT_EQ(f.platform->requests[3].url(), "https://m.example:8448/_matrix/client/v3/joined_rooms");
}

TEST(MatrixDiscovery, NothingToDiscoverUsesTheConfiguredHost) {
  const struct {
    std::uint16_t status;
    std::string body;
  } cases[] = {{404, R"({"errcode":"M_NOT_FOUND"})"}, {200, "{}"}, {200, "not json"}};
  for (const auto& c : cases) {
    Frame f(kSecure);
    f.platform->respond(c.status, c.body);
    f.platform->respond_json(200, json::object());
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    EXPECT_EQ(urls(f), (std::vector<std::string>{
                           kWellKnown, "https://hs.example/_matrix/client/v3/joined_rooms"}))
        << c.body;
    EXPECT_EQ(f.store->get("__discovery_base"), json("")) << c.body;
  }
}

TEST(MatrixDiscovery, FailuresEndTheWaitingCallWithoutARequest) {
  const std::string kHomeserver = "Matrix Well-Known Base URI Discovery Failed (m.homeserver)";
  const struct {
    std::vector<std::pair<std::uint16_t, json>> answers;
    std::string warning;
  } cases[] = {
      {{{500, json::object()}}, "Matrix Well-Known Base URI Discovery Failed"},
      {{{200, json{{"m.homeserver", {{"base_url", "http://m.example"}}}}}}, kHomeserver},
      {{{200, json{{"m.homeserver", {{"base_url", "https://user@m.example"}}}}}}, kHomeserver},
      {{{200, json{{"m.homeserver", {{"base_url", "https://m.example/?x=1"}}}}}}, kHomeserver},
      {{{200, json{{"m.homeserver", "https://m.example"}}}}, kHomeserver},
      {{{200, json{{"m.homeserver", {{"base_url", "https://m.example"}}}}}, {404, json::object()}},
       "Matrix Well-Known Base URI Discovery Verification Failed"},
      {{{200, json{{"m.homeserver", {{"base_url", "https://m.example"}}},
                   {"m.identity_server", {{"base_url", "http://id.example"}}}}},
        {200, json::object()}},
       "Matrix Well-Known Identity URI Discovery Failed"},
      {{{200, json{{"m.homeserver", {{"base_url", "https://m.example"}}},
                   {"m.identity_server", {{"base_url", "https://id.example"}}}}},
        {200, json::object()},
        {403, json::object()}},
       "Matrix Well-Known Identity URI Discovery Failed"},
  };
  for (const auto& c : cases) {
    Frame f(kSecure);
    for (const auto& [status, body] : c.answers) f.platform->respond_json(status, body);
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    EXPECT_EQ(f.platform->requests.size(), c.answers.size()) << c.warning;
    EXPECT_EQ(f.got->status, 500) << c.warning;
    EXPECT_FALSE(f.got->ok);
    EXPECT_THAT(f.sink->messages(tw::log::Level::Warn), Contains(c.warning));
    // Nothing is stored, so the next call of the send runs discovery again.
    EXPECT_FALSE(f.store->contains("__discovery_base"));
    EXPECT_FALSE(f.store->contains("__discovery_identity"));
  }
}

TEST(MatrixDiscovery, IdentityServerCheckedAndStored) {
  Frame f(kSecure);
  f.platform->respond_json(200, json{{"m.homeserver", {{"base_url", "https://m.example"}}},
                                     {"m.identity_server", {{"base_url", "https://id.example/"}}}});
  f.platform->respond_json(200, json::object());
  f.platform->respond_json(200, json::object());
  f.platform->respond_json(200, json::object());
  (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
  EXPECT_EQ(urls(f),
            (std::vector<std::string>{kWellKnown, "https://m.example/_matrix/client/versions",
                                      "https://id.example/_matrix/identity/v2",
                                      "https://m.example/_matrix/client/v3/joined_rooms"}));
  EXPECT_EQ(f.store->get("__discovery_identity"), json("https://id.example"));
}

TEST(MatrixDiscovery, OffOrPlainAsksNothing) {
  for (const char* url :
       {"matrixs://u:p@hs.example/!r?discovery=no", "matrix://u:p@hs.example/!r"}) {
    Frame f(url);
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    ASSERT_EQ(f.platform->requests.size(), 1u) << url;
    EXPECT_THAT(f.platform->requests[0].url(),
                testing::EndsWith("/_matrix/client/v3/joined_rooms"));
  }
}

}  // namespace

}  // namespace discovery_test
