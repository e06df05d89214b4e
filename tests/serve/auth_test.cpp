// The key checks: access resolution, management refusals, credential verification with its
// cache of verified logins under a test clock, and the configuration loader of the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/key_access.hpp"
#include "shell.hpp"

namespace tidewing::app::serve {
namespace auth_test {

namespace fs = std::filesystem;

using test::quick_digest;

// Runs the access checks against a SharedState with a simple-layout store in a temporary
// directory. A test plants a record with login, builds a request from a role and optional Basic
// credentials, and asks check; what the check noted on the request, such as the role or the key,
// is read afterwards. The cache of verified logins takes its time from now, so expiry is tested by
// moving a variable. The last test covers how denied services are dropped on loading.
struct KeyChecks : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("auth_" + std::to_string(::getpid()));
  runtime::Runtime rt;
  SharedState shared;
  VerifiedLogins::Clock::time_point now{};

  void SetUp() override {
    fs::remove_all(dir);
    shared.settings.auth_required = true;
    shared.store = std::make_unique<ConfigStore>(
        rt.impl(), StoreLayout{dir, Secret("s"), StatefulMode::Simple});
    shared.platform = runtime::new_platform(rt);
    shared.server_secret = std::string(32, '\x07');
    now = VerifiedLogins::Clock::time_point(std::chrono::hours(1000));
    // Reads now afresh on each call, so a test just assigns to it.
    shared.verified.clock = [this] { return now; };
  }
  void TearDown() override { fs::remove_all(dir); }

  void login(const std::string& key, LoginRecord record) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(rt.run_blocking(write_login(*shared.store, key, std::move(record))));
  }
  ApiRequest request(Role role, std::optional<std::string> basic = std::nullopt) {
    ApiRequest r;
    r.event->set_view_and_role(View{"notify", Gate::ConfigId}, role);
    if (basic) r.headers.emplace_back("authorization", "Basic " + base64_encode(*basic));
    return r;
  }
  bool check(const ApiRequest& r, const std::string& key, bool public_allowed = false) {
    return rt.run_blocking(check_key_access(shared, r, key, public_allowed));
  }
};

TEST_F(KeyChecks, AuthenticationOff) {
  shared.settings.auth_required = false;
  login("k", {"disabled", std::nullopt, std::nullopt});
  // With authentication off, even a "disabled" record does not close the key.
  EXPECT_TRUE(check(request(Role::AuthOff), "k"));
  EXPECT_TRUE(rt.run_blocking(may_manage_key(shared, request(Role::AuthOff), "k")));
  shared.settings.config_lock = true;
  EXPECT_FALSE(rt.run_blocking(may_manage_key(shared, request(Role::AuthOff), "k")));
  // The configuration lock still counts with authentication off. The source is "disabled" and not
  // "assigned", although a record exists.
  EXPECT_EQ(rt.run_blocking(resolve_key_access(shared, "k")).access, "locked");
  EXPECT_EQ(rt.run_blocking(resolve_key_access(shared, "k")).source, "disabled");
}

TEST_F(KeyChecks, AccessLevels) {
  login("pub", {"public", std::nullopt, std::nullopt});
  // A public key opens without credentials only where the caller allows public access, and never
  // for management.
  EXPECT_TRUE(check(request(Role::Other), "pub", true));
  EXPECT_FALSE(check(request(Role::Other), "pub", false));
  EXPECT_FALSE(rt.run_blocking(may_manage_key(shared, request(Role::Other), "pub")));
  EXPECT_TRUE(rt.run_blocking(may_manage_key(shared, request(Role::Admin), "pub")));
  EXPECT_TRUE(check(request(Role::Admin), "pub"));

  const std::string digest = quick_digest("u:pw");
  login("off", {"disabled", "u", digest});
  auto r = request(Role::Other, "u:pw");
  EXPECT_FALSE(check(r, "off"));
  // The credentials are right but the key is switched off; the check notes the key on the request.
  EXPECT_EQ(r.disabled_key->get(), "off");

  // No login record: the key is the administrator's alone; an unreadable one locks it.
  EXPECT_FALSE(check(request(Role::Other, "u:pw"), "none"));
  EXPECT_EQ(rt.run_blocking(resolve_key_access(shared, "none")).source, "global");
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the broken record is on disk
  // before it is read.
  std::ofstream(dir / ".bad.lock") << "{";
  const KeyAccess bad = rt.run_blocking(resolve_key_access(shared, "bad"));
  EXPECT_EQ(bad.access, "locked");
  // A damaged record still counts as assigned, unlike the missing one above, whose source is
  // "global".
  EXPECT_EQ(bad.source, "assigned");

  login("named", {"user", "u", digest});
  auto ok = request(Role::Other, "u:pw");
  EXPECT_TRUE(check(ok, "named"));
  EXPECT_EQ(request_role(ok), Role::KeyUser);
  EXPECT_EQ(ok.event->snapshot().key, "named");
  EXPECT_FALSE(check(request(Role::Other, "v:pw"), "named"));
  EXPECT_FALSE(check(request(Role::Other, "u:wrong"), "named"));
}

TEST_F(KeyChecks, VerifiedLoginsLastFiveMinutes) {
  const std::string digest = quick_digest("u:pw");
  login("k", {"user", "u", digest});
  const auto first = now;
  EXPECT_TRUE(check(request(Role::Other, "u:pw"), "k"));
  ASSERT_EQ(shared.verified.entries.size(), 1u);
  // The entry holds the time of the verification. At 299 seconds it is still used and keeps that
  // time, so use does not prolong it; at exactly 300 it has expired, and a new check stamps it
  // with the new time.
  EXPECT_EQ(shared.verified.entries.begin()->second, first);
  now = first + std::chrono::seconds(299);
  EXPECT_TRUE(check(request(Role::Other, "u:pw"), "k"));
  EXPECT_EQ(shared.verified.entries.begin()->second, first);  // answered from the cache
  now = first + std::chrono::seconds(300);
  EXPECT_TRUE(check(request(Role::Other, "u:pw"), "k"));
  EXPECT_EQ(shared.verified.entries.begin()->second, now);  // verified again
  // A cached name never admits another user name of a named login.
  EXPECT_FALSE(check(request(Role::Other, "x:pw"), "k"));
}

TEST_F(KeyChecks, FullCacheStillVerifies) {
  // The names "0", "1" and so on are distinct, which fills the cache exactly to its cap, and all
  // carry the current time, so none has expired.
  for (std::size_t i = 0; i < kVerifiedLoginCap; ++i)
    shared.verified.entries.emplace(std::to_string(i), now);
  const std::string digest = quick_digest("u:pw");
  login("k", {"user", "u", digest});
  EXPECT_TRUE(check(request(Role::Other, "u:pw"), "k"));
  // The login succeeded above although the cache was full, and the cache did not grow.
  EXPECT_EQ(shared.verified.entries.size(), kVerifiedLoginCap);
}

TEST_F(KeyChecks, DeniedKindsAreDropped) {
  shared.settings.denied_services = {"json"};
  // Denying "json" also drops the "jsons" line, since both schemas belong to that service; of
  // three lines only the bark one remains.
  auto loaded = rt.run_blocking(load_allowed_targets(
      shared, "json://127.0.0.1:9/a\nbark://127.0.0.1:9/devicekey\njsons://127.0.0.1:9/b\n",
      config::ConfigFormat::Text));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->targets.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Target>(loaded->targets[0]));
  EXPECT_EQ(std::get<Target>(loaded->targets[0]).details->id, "bark");
  // The list of URLs shrinks together with the targets.
  ASSERT_EQ(loaded->target_urls.size(), 1u);
  EXPECT_EQ(loaded->target_urls[0].rfind("bark://", 0), 0u);
  // What the server loads counts as a remote source.
  EXPECT_EQ(std::get<Target>(loaded->targets[0]).trust, SettingsTrust::Remote);
}

}  // namespace auth_test
}  // namespace tidewing::app::serve
