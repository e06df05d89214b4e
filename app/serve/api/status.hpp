// The routes that watch the server. GET /status and GET /status/{key}: the writability of the
// configuration and storage directories as a status code and a short text, or as JSON with the
// server's modes. GET /metrics: the server's counters in the Prometheus text format.
#pragma once

#include <optional>
#include <string>

#include "base/task.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_status(NotifyServer server, const ApiRequest& request,
                             std::optional<std::string> path_key);
Task<ApiResponse> api_metrics(NotifyServer server, const ApiRequest& request,
                              std::optional<std::string> key = std::nullopt);

}  // namespace tidewing::app::serve
