// Rate-limit waits of the social services: the one conversion from a wait in seconds that a
// server's reset time asks for into the pause a plan step sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"

namespace tidewing::services {

// None for a non-finite or negative wait (nothing to wait for); a wait beyond what a Duration
// holds fails with the HTTP 429 error carrying the largest delay, so that nothing hangs and the
// engine does not retry it; any other wait as it is.
Result<std::optional<Duration>> rate_limit_pause(double seconds);

// A rate-limit header read as a signed 64-bit decimal (trimmed, optional sign); none when it
// is absent or no such number.
std::optional<std::int64_t> rate_limit_header(const HttpResponse& response, std::string_view name);

}  // namespace tidewing::services
