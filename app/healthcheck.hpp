// `tidewing serve --healthcheck`: asks a running server for GET /status with blocking socket
// calls, no runtime.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing::app {

// None when the server answered 200; otherwise the problem, as "unhealthy: {}" shows it.
// `timeout` bounds the connect and, separately, the reading of the status line.
// With `login` ("user:password") the request carries it as Basic credentials.
std::optional<std::string> probe_health(std::string_view bind,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        std::optional<std::string> login = std::nullopt);

// Exit code 0 when healthy; else "unhealthy: {}\n" on stderr and 1.
int run_healthcheck(std::string_view bind, std::optional<std::string> login = std::nullopt);

}  // namespace tidewing::app
