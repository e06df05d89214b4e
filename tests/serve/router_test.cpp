// The route table: normalisation, matches, 405 with Allow, the key segment, derived limits,
// the busy answer, the authentication layer's decision by the route's gate, and the routes
// that the help of `serve` and docs/serve.md name.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/digest.hpp"
#include "cli/grammar.hpp"
#include "serve/router.hpp"
#include "serve/shared.hpp"
#include "support/peers.hpp"

namespace tidewing::app::serve {
namespace router_test {

// Runs of slashes at the start shrink to one and those at the end go, while a double slash inside
// the path stays: "//a//b/" gives "/a//b". A path of slashes alone keeps one, so "///" gives "/"
// and not an empty string.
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

// A fixed segment wins over a key in the same place: "/status/@" is health_current, while
// "/status/abc" is health_key. A key is one segment, so "/status/a/b" matches nothing. A known
// path with a wrong method lists the allowed ones in the order that the row expects.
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
    // The row is read last, once the two kinds without a found route are ruled out.
    std::string got = m.kind == RouteMatch::Kind::NotFound           ? "404"
                      : m.kind == RouteMatch::Kind::MethodNotAllowed ? "405 " + m.allow
                                                                     : m.row->view.name;
    EXPECT_EQ(got, r.expect) << r.method << " " << r.path;
  }
  // Adding or removing a route changes this count too.
  EXPECT_EQ(route_table().size(), 23u);
}

TEST(Router, KeySegment) {
  const RouteMatch m = match_route("POST", "/get/ab%2Dc");
  ASSERT_EQ(m.kind, RouteMatch::Kind::Found);
  EXPECT_EQ(reject_path_key(m.key_segment, false), "ab-c");
  // Refused are a dot, an encoded slash, a key of 129 characters and an encoded byte that is not
  // UTF-8. They answer 404, not 400, just as an unknown path does. The check after the loop sets
  // the border: 128 characters still pass.
  for (const std::string& bad :
       std::vector<std::string>{"a.b", "a%2Fb", std::string(129, 'k'), "%ff"}) {
    auto r = reject_path_key(bad, true);
    // The assertion stops the test before error() is read from a result that holds a key.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().body, R"({"error":"Not Found"})");
  }
  EXPECT_TRUE(reject_path_key(std::string(128, 'k'), false));
}

TEST(Router, LimitsAndBusy) {
  EXPECT_EQ(derived_limits(0).body_limit, 8388608u);
  // The limit lies 1 MiB above the attachment size here, 20 MiB giving 21 MiB; a size of 0 gives 8
  // MiB.
  EXPECT_EQ(derived_limits(20u * 1048576).body_limit, 21u * 1048576);
  EXPECT_EQ(derived_limits(0).budget_permits, 262144u);
  // The sum must stop at the largest value: adding 1048576 to it would wrap round to a limit of
  // 1048575 bytes.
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
  // The user name is right and one letter of the password differs, so the refusal rests on the
  // password.
  const std::string wrong = "Basic " + base64_encode("admin:pX");
  using enum Gate;
  struct Row {
    Gate gate;
    std::optional<std::string> authorization;
    bool config_id;
    std::string expect;
  } rows[] = {
      {Open, std::nullopt, false, "pass 3"},    {ConfigId, std::nullopt, false, "401"},
      {ConfigId, std::nullopt, true, "pass 3"}, {Admin, std::nullopt, true, "401"},
      {Admin, admin, false, "pass 1"},          {Admin, wrong, false, "401"},
      {ConfigId, admin, false, "pass 1"},
  };
  for (const auto& r : rows) {
    const AuthDecision d =
        authenticate(shared, View{"v", r.gate}, r.authorization, r.config_id, false);
    // A pass shows the role as its number, so these rows depend on the numbering of Role: 1 for
    // the administrator's login, 3 for a request let through without one. A configuration ID opens
    // the ConfigId gate but not the Admin gate.
    const std::string got =
        d.refusal ? std::to_string(d.refusal->status) : "pass " + std::to_string(int(d.role));
    EXPECT_EQ(got, r.expect) << int(r.gate) << " " << r.authorization.value_or("-");
    if (d.refusal) {
      EXPECT_EQ(d.refusal->extra_headers,
                (HeaderList{{"WWW-Authenticate", "Basic realm=\"Tidewing API\""}}));
    }
  }
  // With authentication off, even the Admin gate passes without a login. This changes the state
  // that the rows above use, so it comes after them.
  shared.settings.auth_required = false;
  EXPECT_EQ(authenticate(shared, View{"v", Gate::Admin}, std::nullopt, false, false).role,
            Role::AuthOff);
}

// The routes of a list, each with the methods of its line: the lines of the help's
// "Endpoints:" section ("  /a, /a/{key}   GET, POST   what it does"), or the rows of the
// docs' route table ("| `/a`, `/a/{key}` | GET, POST | what it does |").
using NamedRoutes = std::map<std::string, std::string>;

// Reads from the line after the heading to the first empty line. The heading must be there; 11 is
// its length with the line break.
NamedRoutes help_routes(const std::string& help) {
  NamedRoutes named;
  std::istringstream lines(help.substr(help.find("Endpoints:\n") + 11));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    std::istringstream words(line);
    std::vector<std::string> paths;
    std::string methods, word;
    while (words >> word) {
      // Commas are stripped from paths and methods alike, so that the words compare bare; the
      // methods get theirs back when joined.
      if (word.ends_with(',')) word.pop_back();
      if (word.starts_with('/') && methods.empty()) {
        paths.push_back(word);
      } else if (word == "GET" || word == "POST" || word == "DELETE") {
        methods += (methods.empty() ? "" : ", ") + word;
      } else {
        // The first word that is neither a path nor one of the three methods begins the
        // description and ends the line's parsing, so a path named in a description is not taken
        // for a route.
        break;
      }
    }
    for (const auto& path : paths) named[path] = methods;
  }
  return named;
}

NamedRoutes docs_routes(const std::string& page) {
  NamedRoutes named;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `/")) continue;
    const auto cells = line.find(" | ");
    const auto methods_end = line.find(" | ", cells + 3);
    // A row without a second separator is skipped. Without a first one, cells + 3 wraps round to 2
    // and the second search fails as well.
    if (methods_end == std::string::npos) continue;
    const std::string methods = line.substr(cells + 3, methods_end - cells - 3);
    // Walks the backtick pairs of the first cell only. Setting at to the closing backtick makes
    // the loop's step find the next opening one.
    for (auto at = line.find('`'); at < cells; at = line.find('`', at + 1)) {
      const auto end = line.find('`', at + 1);
      named[line.substr(at + 1, end - at - 1)] = methods;
      at = end;
    }
  }
  return named;
}

// Joins with ", " as both parsers do, so methods compare as plain strings and their order counts.
std::string methods_of(const RouteRow& row) {
  std::string out;
  for (std::string_view m : row.methods) out += (out.empty() ? "" : ", ") + std::string(m);
  return out;
}

// Compares the pattern's text and matches nothing against it: "/add/{key}" is found only as a row
// spelled that way.
bool in_table(const std::string& path) {
  for (const RouteRow& row : route_table())
    if (row.path == path) return true;
  return false;
}

// A route added to the table, or one removed from it, without its line in the help and in
// docs/serve.md fails here. The help names the keyed form of a route whose key may come in
// X-Bellcry-Config-ID instead ("/add/{key}" for "/add"), and of the "@" routes, which stand in
// a key's place; the docs name every route.
TEST(Router, EveryRouteIsInTheHelpAndTheDocs) {
  const NamedRoutes help = help_routes(tidewing::app::serve_after_help());
  const NamedRoutes docs = docs_routes(test::read_file(test::source_dir() + "/docs/serve.md"));
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(docs.empty());
  for (const RouteRow& row : route_table()) {
    const std::string path(row.path);
    if (const auto it = docs.find(path); it == docs.end()) {
      ADD_FAILURE() << path << " is not in the route table of docs/serve.md";
    } else if (it->second != "as above") {
      EXPECT_EQ(it->second, methods_of(row)) << path << " in docs/serve.md";
    }
    if (const auto it = help.find(path); it != help.end()) {
      EXPECT_EQ(it->second, methods_of(row)) << path << " in the help";
      continue;
    }
    // "/status/@" becomes "/status/{key}" and "/add" becomes "/add/{key}". The keyed form must be
    // a row itself, so its methods are compared with the help when the loop reaches that row.
    const std::string keyed =
        path.ends_with("/@") ? path.substr(0, path.size() - 1) + "{key}" : path + "/{key}";
    EXPECT_TRUE(in_table(keyed) && help.contains(keyed)) << path << " is not in the help";
  }
  // The other direction: a path that the help or the docs still name after its row has gone.
  for (const NamedRoutes* list : {&help, &docs})
    for (const auto& [path, methods] : *list)
      EXPECT_TRUE(in_table(path)) << path << " is named, and is no route";
}

}  // namespace router_test
}  // namespace tidewing::app::serve
