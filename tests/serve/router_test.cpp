// The route table: normalisation, matches, 405 with Allow, the key segment, derived limits,
// the busy answer and the authentication layer's decision by view kind.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "serve/router.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {
namespace router_test {

TEST(Router, Normalisation) {
  struct Row {
    std::string in, out;
  } rows[] = {{"/status/", "/status"},
              {"//details//", "/details"},
              {"/", "/"},
              {"///", "/"},
              {"/a//b", "/a//b"},
              {"//a//b/", "/a//b"},
              {"/status", "/status"}};
  for (const auto& r : rows) EXPECT_EQ(normalize_path(r.in), r.out) << r.in;
}

TEST(Router, Matches) {
  struct Row {
    std::string method, path;
    std::string expect;  // view name, "404" or "405 <Allow>"
  } rows[] = {
      {"GET", "/status", "health"},         {"HEAD", "/details", "details"},
      {"POST", "/status", "405 GET, HEAD"}, {"GET", "/status/@", "health_current"},
      {"GET", "/status/abc", "health_key"}, {"GET", "/nothing", "404"},
      {"GET", "/status/a/b", "404"},        {"POST", "/cfg/@", "config_current"},
      {"DELETE", "/auth/k", "auth"},        {"PUT", "/auth/k", "405 GET, HEAD, POST, DELETE"},
      {"PUT", "/add", "405 POST"},          {"GET", "/json/urls/k", "json_urls"},
      {"POST", "/notify", "s_notify"},
  };
  for (const auto& r : rows) {
    const RouteMatch m = match_route(r.method, r.path);
    std::string got = m.kind == RouteMatch::Kind::NotFound           ? "404"
                      : m.kind == RouteMatch::Kind::MethodNotAllowed ? "405 " + m.allow
                                                                     : m.row->view.name;
    EXPECT_EQ(got, r.expect) << r.method << " " << r.path;
  }
  EXPECT_EQ(route_table().size(), 23u);
}

TEST(Router, KeySegment) {
  const RouteMatch m = match_route("POST", "/get/ab%2Dc");
  ASSERT_EQ(m.kind, RouteMatch::Kind::Found);
  EXPECT_EQ(reject_path_key(m.key_segment, false), "ab-c");
  for (const std::string& bad :
       std::vector<std::string>{"a.b", "a%2Fb", std::string(129, 'k'), "%ff"}) {
    auto r = reject_path_key(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().body, R"({"error":"Not Found"})");
  }
  EXPECT_TRUE(reject_path_key(std::string(128, 'k'), false));
}

TEST(Router, LimitsAndBusy) {
  EXPECT_EQ(derived_limits(0).body_limit, 8388608u);
  EXPECT_EQ(derived_limits(20u * 1048576).body_limit, 21u * 1048576);
  EXPECT_EQ(derived_limits(0).budget_permits, 262144u);
  EXPECT_EQ(derived_limits(~std::uint64_t{0}).body_limit, ~std::uint64_t{0});
  const ApiResponse busy = busy_response();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.extra_headers, (HeaderList{{"Retry-After", "1"}, {"Connection", "close"}}));
}

TEST(Router, AuthenticationByViewKind) {
  SharedState shared;
  shared.settings.auth_required = true;
  shared.settings.realm = "Tidewing API";
  shared.settings.admin_account = AdminAccount{"admin", Secret("pw")};
  shared.server_secret = std::string(32, 'x');
  const std::string admin = "Basic " + base64_encode("admin:pw");
  const std::string wrong = "Basic " + base64_encode("admin:pX");
  struct Row {
    std::uint8_t kind;
    std::optional<std::string> authorization;
    bool config_id;
    std::string expect;
  } rows[] = {
      {0, std::nullopt, false, "pass 3"}, {1, std::nullopt, false, "401"},
      {1, std::nullopt, true, "pass 3"},  {2, std::nullopt, true, "401"},
      {2, admin, false, "pass 1"},        {2, wrong, false, "401"},
      {1, admin, false, "pass 1"},
  };
  for (const auto& r : rows) {
    const AuthDecision d =
        authenticate(shared, View{"v", r.kind}, r.authorization, r.config_id, false);
    const std::string got =
        d.refusal ? std::to_string(d.refusal->status) : "pass " + std::to_string(int(d.role));
    EXPECT_EQ(got, r.expect) << int(r.kind) << " " << r.authorization.value_or("-");
    if (d.refusal) {
      EXPECT_EQ(d.refusal->extra_headers,
                (HeaderList{{"WWW-Authenticate", "Basic realm=\"Tidewing API\""}}));
    }
  }
  shared.settings.auth_required = false;
  EXPECT_EQ(authenticate(shared, View{"v", 2}, std::nullopt, false, false).role, Role::AuthOff);
}

}  // namespace router_test
}  // namespace tidewing::app::serve
