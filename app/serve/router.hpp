// The route table of the HTTP API: the 23 routes with their methods, views (name and gate) and
// handlers (the one table of routes; a test holds the help of `serve` and docs/serve.md to
// it), path normalisation, the route match (404 and 405), the key segment of keyed routes, the
// limits derived from the attachment size, the busy answer, and the authentication layer's
// decision.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "serve/http.hpp"

namespace tidewing::app::serve {

struct SharedState;
struct NotifyServer;

// Every route's handler: the server as the connection's loop sees it, the request (its body
// read), and the key of a keyed route, which has passed the key rule (none on the others).
using RouteHandler = Task<ApiResponse> (*)(NotifyServer server, const ApiRequest& request,
                                           std::optional<std::string> key);

struct RouteRow {
  std::string_view path;  // "{key}" is one raw segment; "@" is literal
  std::vector<std::string_view> methods;
  View view;
  RouteHandler handler;
  bool keyed() const { return path.ends_with("{key}"); }
};

const std::vector<RouteRow>& route_table();

// A path that ends with "/" or begins with "//" loses its leading and trailing slashes and
// gets one leading "/" back; any other path stays.
std::string normalize_path(std::string_view path);

struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  const RouteRow* row = nullptr;
  std::string key_segment;  // raw, for keyed rows
  std::string allow;        // for 405: the row's methods, HEAD after GET
};
RouteMatch match_route(std::string_view method, std::string_view path);

// The key of a keyed route: percent-decoded, then the key rule; 404 "Not Found" otherwise.
std::expected<std::string, ApiResponse> reject_path_key(std::string_view segment, bool json);

ApiResponse busy_response();

struct BodyLimits {
  std::uint64_t body_limit = 0;      // bytes a request body may have
  std::uint64_t budget_permits = 0;  // the body budget pool, in permits of 1,024 bytes
};
BodyLimits derived_limits(std::uint64_t attach_size_bytes);

// The authentication layer: the caller's role, or the 401 that refuses it by the route's gate.
struct AuthDecision {
  Role role = Role::AuthOff;
  std::optional<ApiResponse> refusal;
};
AuthDecision authenticate(const SharedState& shared, const View& view,
                          std::optional<std::string_view> authorization, bool has_config_id,
                          bool json);

}  // namespace tidewing::app::serve
