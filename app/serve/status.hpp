// GET /status and GET /status/{key}: the writability of the configuration and storage
// directories as a status code and a short text, or as JSON with the server's modes.
#pragma once

#include <optional>
#include <string>

#include "base/task.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_status(SharedState& shared, const ApiRequest& request,
                             std::optional<std::string> path_key);

}  // namespace tidewing::app::serve
