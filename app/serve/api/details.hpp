// GET /details: every service kind the server can notify, with its schemas, URL templates and
// the descriptors of its tokens and query parameters, read from the registry at each request.
// The document is large (every kind, every parameter), so it is written straight as compact
// JSON text, each object's members in ascending order of their names.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "core/registry.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

// Where the service documentation pages live ("{base}/services/{id}.html").
inline constexpr std::string_view kDocumentationBase = "https://tidewing.github.io";

// The JSON array of the service objects of the table, sorted by upper-cased name; `disabled`
// kinds are left out, or, with `all`, kept and marked with "enabled".
std::string service_detail_objects(std::span<const ServiceDetails* const> table,
                                   const std::set<std::string>& disabled, bool all);

Task<ApiResponse> api_details(NotifyServer server, const ApiRequest& request,
                              std::optional<std::string> key = std::nullopt);

}  // namespace tidewing::app::serve
