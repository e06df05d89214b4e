/*
 * Decides which handler a request belongs to and whether its caller may reach it. The pipeline
 * normalizes the path, matches it against a fixed table, checks the caller against the matched
 * row's gate and only then decodes and checks the key. The table is built once and never changed,
 * so a match can point at its row for as long as the request lives. The busy answer and the size
 * limits used by the pipeline's permit checks are made here too.
 */
#include "serve/router.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "serve/api/auth.hpp"
#include "serve/api/config.hpp"
#include "serve/api/current.hpp"
#include "serve/api/details.hpp"
#include "serve/api/notify.hpp"
#include "serve/api/status.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

const std::vector<RouteRow>& route_table() {
  using enum Gate;
  // Order matters, because match_route takes the first row whose path fits. "/status/@" must stand
  // before "/status/{key}", whose pattern also fits "@" and would hand an admin view to an open
  // one.
  static const std::vector<RouteRow> kRoutes{
      {"/status", {"GET"}, {"health", ConfigId}, api_status},
      {"/status/@", {"GET"}, {"health_current", Admin}, api_current},
      {"/status/{key}", {"GET"}, {"health_key", Open}, api_status},
      {"/details", {"GET"}, {"details", ConfigId}, api_details},
      {"/metrics", {"GET"}, {"prometheus-django-metrics", Admin}, api_metrics},
      {"/cfg", {"GET"}, {"config_list", Admin}, api_list_keys},
      {"/cfg/@", {"GET", "POST"}, {"config_current", Admin}, api_current},
      {"/cfg/{key}", {"POST"}, {"config", Open}, api_get_config},
      {"/get", {"POST"}, {"get_by_header", ConfigId}, api_get_config},
      {"/get/{key}", {"POST"}, {"get", Open}, api_get_config},
      {"/add", {"POST"}, {"add_by_header", ConfigId}, api_add_config},
      {"/add/{key}", {"POST"}, {"add", Open}, api_add_config},
      {"/del", {"POST"}, {"del_by_header", ConfigId}, api_delete_config},
      {"/del/{key}", {"POST"}, {"del", Open}, api_delete_config},
      {"/move", {"POST"}, {"move_by_header", ConfigId}, api_move_config},
      {"/move/{key}", {"POST"}, {"move", Open}, api_move_config},
      {"/auth", {"GET", "POST", "DELETE"}, {"auth_by_header", ConfigId}, api_auth},
      {"/auth/@", {"GET", "POST", "DELETE"}, {"auth_current", Admin}, api_current},
      {"/auth/{key}", {"GET", "POST", "DELETE"}, {"auth", Open}, api_auth},
      {"/notify", {"POST"}, {"s_notify", ConfigId}, api_notify_stateless},
      {"/notify/{key}", {"POST"}, {"notify", Open}, notify_key_handler},
      {"/json/urls", {"GET"}, {"json_urls_by_header", ConfigId}, api_json_urls},
      {"/json/urls/{key}", {"GET"}, {"json_urls", Open}, api_json_urls},
  };
  return kRoutes;
}

// Strips slashes at both ends: "//cfg/k/" becomes "/cfg/k", and a path of slashes alone becomes
// "/". Doubled slashes inside stay, so "/cfg//k" has three segments and fits no route.
std::string normalize_path(std::string_view path) {
  if (!path.ends_with('/') && !path.starts_with("//")) return std::string(path);
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return "/";
  const auto last = path.find_last_not_of('/');
  return "/" + std::string(path.substr(first, last - first + 1));
}

namespace {

// The pieces are views into `path`, which must outlive them. "/cfg/k" gives "cfg" and "k", and "/"
// gives one empty piece.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The raw key segment when the path fits the pattern ("" for a pattern without a key).
std::optional<std::string> fits(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{key}") {
      // An empty segment is no key.
      if (have[i].empty()) return std::nullopt;
      key = std::string(have[i]);
    } else if (want[i] != have[i]) {
      // Fixed segments are compared byte for byte and undecoded, so case counts and a
      // percent-encoded letter does not match. The key is also returned still encoded, so an
      // encoded slash in it has not split the path.
      return std::nullopt;
    }
  }
  return key;
}

// HEAD is added after GET because match_route serves it through the GET entry: {"GET", "POST"}
// gives "GET, HEAD, POST".
std::string allow_text(const RouteRow& row) {
  std::string out;
  for (std::string_view m : row.methods) {
    if (!out.empty()) out += ", ";
    out += m;
    if (m == "GET") out += ", HEAD";
  }
  return out;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  const std::string_view effective = method == "HEAD" ? "GET" : method;
  for (const RouteRow& row : route_table()) {
    auto key = fits(row.path, path);
    if (!key) continue;
    RouteMatch m;
    // Set for a refused method as well, so the request log can name the route of a 405.
    m.row = &row;
    m.key_segment = std::move(*key);
    const bool listed =
        std::find(row.methods.begin(), row.methods.end(), effective) != row.methods.end();
    // The first fitting path settles the outcome, even when its method list does not fit. POST to
    // "/status/@" is therefore a 405 from that row and never falls through to the keyed one.
    m.kind = listed ? RouteMatch::Kind::Found : RouteMatch::Kind::MethodNotAllowed;
    if (!listed) m.allow = allow_text(row);
    return m;
  }
  return RouteMatch{};
}

std::expected<std::string, ApiResponse> reject_path_key(std::string_view segment, bool json) {
  // Decoded before the check, so the key rule sees the characters the handler will get. A bad key
  // is answered like an unknown path.
  std::string key = percent_decode(segment);
  if (!is_valid_key(key)) return std::unexpected(error_body(json, 404, "Not Found"));
  return key;
}

ApiResponse busy_response() {
  return add_header(add_header(text_response(503, "busy"), "Retry-After", "1"), "Connection",
                    "close");
}

BodyLimits derived_limits(std::uint64_t attach) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // The sum stops at the largest value instead of wrapping round to a tiny limit.
  const std::uint64_t plus = attach > kMax - 1048576 ? kMax : attach + 1048576;
  const std::uint64_t budget = std::max<std::uint64_t>(plus, 268435456);
  // The budget is in units of 1024 bytes, rounded up without adding 1023 first, which could
  // overflow. With `attach` 0 the body limit is 8388608 bytes and the budget 262144 units; with
  // 314572800 they are 315621376 bytes and 308224 units. The budget is never smaller than one body
  // at the limit.
  return BodyLimits{std::max<std::uint64_t>(plus, 8388608), budget / 1024 + (budget % 1024 != 0)};
}

AuthDecision authenticate(const SharedState& shared, const View& view,
                          std::optional<std::string_view> authorization, bool has_config_id,
                          bool json) {
  const ServerState& s = shared.settings;
  // With authentication off, credentials are not even parsed and the role says so.
  if (!s.auth_required) return {Role::AuthOff, std::nullopt};
  bool admin = false;
  if (s.admin_account && authorization) {
    if (auto given = parse_basic_auth(*authorization)) {
      // Both texts are compared as keyed digests, so the time taken tells nothing of their
      // lengths.
      const std::string a = hmac_sha256(shared.server_secret, given->user + ":" + given->password);
      const std::string b = hmac_sha256(
          shared.server_secret, s.admin_account->user + ":" + s.admin_account->password.expose());
      // Both digests have the same fixed length, so comparing a.size() bytes stays inside both,
      // and CRYPTO_memcmp takes the same time wherever they differ.
      admin = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
  }
  const Role role = admin ? Role::Admin : Role::Other;
  // Wrong or absent credentials do not refuse by themselves: an open view still passes with the
  // role Other, and a ConfigId view passes when the header is not blank. An Admin view needs the
  // account.
  const bool passes =
      admin || view.gate == Gate::Open || (view.gate == Gate::ConfigId && has_config_id);
  if (passes) return {role, std::nullopt};
  // The challenge header tells the client to retry with basic credentials for this realm.
  return {role, add_header(error_body(json, 401, "Access Denied"), "WWW-Authenticate",
                           fmt::format("Basic realm={}", quoted_realm(s.realm)))};
}

}  // namespace tidewing::app::serve
