// The endpoints called in-process: a shared state over a temporary configuration directory,
// requests made with a role, headers, query and body, and answers checked with the error the
// request log would carry.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"
#include "shell.hpp"
#include "support/peers.hpp"

namespace tidewing::app::serve {

// Gives a test its own configuration directory, named after the process and the test, and a
// SharedState whose store writes there. A test describes a request as a Call, turns it into an
// ApiRequest with request, finishes the endpoint's task with run, and passes request and response
// to expect_error, so the request has to outlive the call. put and login write files directly, at
// paths taken from the store of the moment, so they belong after a change of layout.
struct ApiFixture : ::testing::Test {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("api_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before shared so that it is destroyed after it: the platform and the store in shared
  // are built from this runtime.
  runtime::Runtime rt;
  SharedState shared;

  void SetUp() override {
    // The name leaves out the suite, so a test of the same name elsewhere, or a run that ended
    // early, may have left files here.
    std::filesystem::remove_all(dir);
    shared.settings.config_dir = (dir / "cfg").string();
    shared.settings.config_cap_bytes = 1048576;
    shared.platform = runtime::new_platform(rt);
    shared.fetch_policy = std::make_shared<ServerFetchPolicy>(UrlRules{}, UrlRules{});
    shared.server_secret = std::string(32, '\x05');
    layout(StatefulMode::Simple);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A fresh store (empty caches) in this layout.
  void layout(StatefulMode mode) {
    // The setting and the store's own layout change together; paths obtained earlier from file or
    // side still point into the old layout.
    shared.settings.stateful_mode = mode;
    shared.store = std::make_unique<ConfigStore>(
        rt.impl(), StoreLayout{shared.settings.config_dir, Secret("salt"), mode});
  }

  // Made for designated initializers: a test names just the fields that differ, in the order
  // declared here.
  struct Call {
    std::string method = "POST";
    std::string body = {};
    std::optional<std::string> content_type = {};
    Role role = Role::AuthOff;
    std::optional<std::string> basic = {};  // "user:password"
    bool json = true;                       // Accept: application/json
    HeaderList headers = {};
    QueryPairs query = {};
  };
  static ApiRequest request(const Call& c) {
    ApiRequest r;
    r.method = c.method;
    // The role is taken as given and not worked out from the Authorization header, so role and
    // basic must be chosen to suit each other.
    r.event->set_view_and_role(View{"test", Gate::Open}, c.role);
    if (c.content_type) r.headers.emplace_back("content-type", *c.content_type);
    r.headers.emplace_back("accept", c.json ? "application/json" : "text/plain");
    if (c.basic) r.headers.emplace_back("authorization", "Basic " + base64_encode(*c.basic));
    for (const auto& h : c.headers) r.headers.push_back(h);
    r.query = c.query;
    r.body->set(c.body);
    return r;
  }
  static Call json_call(std::string body, Role role = Role::AuthOff) {
    return Call{.body = std::move(body), .content_type = "application/json", .role = role};
  }
  static Call form_call(std::string body, Role role = Role::AuthOff) {
    return Call{
        .body = std::move(body), .content_type = "application/x-www-form-urlencoded", .role = role};
  }

  template <class T>
  T run(Task<T> t) {
    return rt.run_blocking(std::move(t));
  }

  std::filesystem::path file(const std::string& key, bool yaml = false) const {
    return config_file_name(shared.store->layout(), key, yaml);
  }
  std::filesystem::path side(const std::string& key, const std::string& ext) const {
    return side_file_path(shared.store->layout(), key, ext);
  }
  void put(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path.string(), text);
  }
  // A login file with a cheap digest of "user:password".
  void login(const std::string& key, const std::string& access,
             std::optional<std::string> user = std::nullopt, const std::string& password = "") {
    LoginRecord r{access, user, std::nullopt};
    // The password counts only together with a user name; "alice" and "pw" give the digest of
    // "alice:pw".
    if (user) r.digest = test::quick_digest(*user + ":" + password);
    put(side(key, "lock"), login_json(r));
  }
};

// The answer's status, its JSON error message and field, and the error the log line carries.
inline void expect_error(const ApiRequest& request, const ApiResponse& response, int status,
                         const std::string& message, const std::string& field = "") {
  EXPECT_EQ(response.status, status) << message << ": " << response.body;
  nlohmann::json want = {{"error", message}};
  if (!field.empty()) want["field"] = field;
  // A body that is not JSON parses to a discarded value instead of throwing, and so fails the
  // comparison. The whole object is compared, so an extra or missing "field" fails too.
  EXPECT_EQ(nlohmann::json::parse(response.body, nullptr, false), want) << response.body;
  EXPECT_EQ(request.event->snapshot().error, field.empty() ? message : field + ": " + message);
}

}  // namespace tidewing::app::serve
