// Sign-in on the recording platform: the order of attempts, the login and registration bodies,
// what is stored, and the whoami call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix_support.hpp"
#include "services/matrix/server/auth.hpp"

namespace signin_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using nlohmann::json;
using tw::test::matrix::Frame;

namespace {

// The step after sign-in: keeps the session and ends.
mx::SessionStep keep_session(Frame& f) {
  return [&f](mx::MatrixSession s) {
    f.got_session = std::move(s);
    return tw::PlanStep::done();
  };
}

const std::string kBase = "https://hs.example/_matrix/client/v3";

TEST(MatrixSignIn, UrlTokenAsksWhoamiOnceAndStoresNoToken) {
  Frame f("matrixs://Tok3n@hs.example/!r?discovery=no");
  f.platform->respond_json(200, json{{"user_id", "@bot:hs.example"}, {"device_id", "DEV1"}});
  ASSERT_TRUE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
  ASSERT_EQ(f.platform->requests.size(), 1u);
  EXPECT_EQ(f.platform->requests[0].url(), kBase + "/account/whoami");
  EXPECT_EQ(f.platform->requests[0].header("Authorization"), "Bearer Tok3n");
  ASSERT_TRUE(f.got_session);
  EXPECT_EQ(f.got_session->home_server, "hs.example");
  EXPECT_TRUE(std::holds_alternative<std::string>(f.got_session->transaction_id));
  EXPECT_FALSE(f.store->contains("access_token"));
  EXPECT_EQ(f.store->get("user_id"), json("@bot:hs.example"));
  EXPECT_EQ(f.store->get("device_id"), json("DEV1"));
  // The next send knows the user id and asks nothing.
  ASSERT_TRUE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
  EXPECT_EQ(f.platform->requests.size(), 1u);
  EXPECT_EQ(f.got_session->access_token, "Tok3n");
}

TEST(MatrixSignIn, StoredLoginGoesStraightOn) {
  Frame f("matrixs://u:p@hs.example/!r?discovery=no");
  f.store->set("access_token", "abc");
  f.store->set("user_id", "@u:hs.example");
  ASSERT_TRUE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
  EXPECT_TRUE(f.platform->requests.empty());
  EXPECT_EQ(f.got_session->access_token, "abc");
}

TEST(MatrixSignIn, LoginBodiesByVersionAndDevice) {
  const struct {
    std::string url;
    std::optional<std::string> stored_device;
    json body;
  } cases[] = {
      {"matrixs://u:p@hs.example/!r?discovery=no", std::nullopt,
       json{{"type", "m.login.password"},
            {"identifier", {{"type", "m.id.user"}, {"user", "u"}}},
            {"password", "p"},
            {"initial_device_display_name", "Tidewing"}}},
      {"matrixs://u:p@hs.example/!r?discovery=no&v=2", "DEV9",
       json{{"type", "m.login.password"}, {"user", "u"}, {"password", "p"}, {"device_id", "DEV9"}}},
  };
  for (const auto& c : cases) {
    Frame f(c.url);
    if (c.stored_device) f.store->set("device_id", *c.stored_device);
    // No device id in the answer: the session's is cleared.
    f.platform->respond_json(200, json{{"access_token", "T"}, {"user_id", "@u:hs.example"}});
    ASSERT_TRUE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
    ASSERT_EQ(f.platform->requests.size(), 1u) << c.url;
    const auto& r = f.platform->requests[0];
    EXPECT_THAT(r.url(), testing::EndsWith("/login"));
    EXPECT_FALSE(r.request.follow_redirects);
    auto expected = c.body;
    if (expected.contains("initial_device_display_name"))
      expected["initial_device_display_name"] = f.asset.app_id;
    EXPECT_EQ(r.json(), expected) << c.url;
    EXPECT_EQ(f.store->get("access_token"), json("T"));
    EXPECT_EQ(f.store->get("home_server"), json("hs.example"));
    EXPECT_FALSE(f.got_session->device_id);
  }
}

TEST(MatrixSignIn, RefusedLoginFallsBackToRegistration) {
  Frame f("matrixs://u:p@hs.example/!r?discovery=no");
  f.platform->respond_json(403, json{{"errcode", "M_FORBIDDEN"}});
  f.platform->respond_json(
      200, json{{"access_token", "R"}, {"user_id", "@u:hs.example"}, {"device_id", "NEW"}});
  ASSERT_TRUE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
  ASSERT_EQ(f.platform->requests.size(), 2u);
  const auto& r = f.platform->requests[1];
  EXPECT_EQ(r.url(), kBase + "/register?kind=user");
  EXPECT_EQ(r.json(), (json{{"auth", {{"type", "m.login.dummy"}}},
                            {"kind", "user"},
                            {"username", "u"},
                            {"password", "p"},
                            {"initial_device_display_name", f.asset.app_id}}));
  EXPECT_EQ(f.store->get("access_token"), json("R"));
  EXPECT_EQ(f.store->get("device_id"), json("NEW"));
  EXPECT_EQ(f.got_session->access_token, "R");
}

TEST(MatrixSignIn, RefusedRegistrationEndsTheSend) {
  Frame f("matrixs://hs.example/!r?discovery=no&to=%23x");
  f.platform->respond_json(403, json{{"errcode", "M_FORBIDDEN"}});
  EXPECT_FALSE(f.run(mx::matrix_login_step(f.session(std::nullopt), keep_session(f))));
  EXPECT_THAT(
      f.sink->messages(tw::log::Level::Warn),
      testing::Contains("Failed to login to Matrix server: token or user/pass combo is missing."));
  ASSERT_EQ(f.platform->requests.size(), 1u);
  EXPECT_EQ(f.platform->requests[0].json(),
            (json{{"auth", {{"type", "m.login.dummy"}}},
                  {"kind", "user"},
                  {"initial_device_display_name", f.asset.app_id}}));
  ASSERT_EQ(f.plan.outcomes.size(), 1u);
  EXPECT_EQ(f.plan.outcomes[0].error->display(),
            "login: service error: Matrix login and registration failed");
  EXPECT_FALSE(f.got_session);
}

}  // namespace

}  // namespace signin_test
