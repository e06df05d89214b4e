// `tidewing serve` once its settings are resolved: bind the listener, announce it, start the
// clean-up, build the shared state, accept connections and serve each with the request
// pipeline until SIGINT, SIGTERM or SIGHUP, then let the open connections finish.
#pragma once

#include <string>

#include "serve/settings.hpp"

namespace tidewing::runtime {
class Runtime;
}

namespace tidewing::app::serve {

// The exit code; errors are written as "error: {}" on standard error.
int run_server(ServerState state, const std::string& bind, runtime::Runtime& runtime);

}  // namespace tidewing::app::serve
