/*
 * Refuses with 400 whatever the request holds; the server and the key go unread, hence unnamed.
 */
#include "serve/api/current.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_current(NotifyServer, const ApiRequest& request, std::optional<std::string>) {
  co_return error_response(
      request, 400, "A configuration ID is required (URL path or X-Bellcry-Config-ID header)");
}

}  // namespace tidewing::app::serve
