// The "@" routes (/status/@, /cfg/@, /auth/@): they stand for the configuration a request
// names in its header, and without one there is nothing to answer but that it is missing.
#pragma once

#include <optional>
#include <string>

#include "base/task.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_current(NotifyServer server, const ApiRequest& request,
                              std::optional<std::string> key);

}  // namespace tidewing::app::serve
