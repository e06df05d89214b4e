// GET, POST and DELETE of /auth and /auth/{key}: show, set or remove a key's login.
#pragma once

#include <optional>
#include <string>

#include "base/task.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_auth(NotifyServer server, const ApiRequest& request,
                           std::optional<std::string> path_key);

}  // namespace tidewing::app::serve
