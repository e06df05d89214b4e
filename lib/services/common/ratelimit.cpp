#include "services/common/ratelimit.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/parse.hpp"
#include "http/response.hpp"

namespace tidewing::services {

Result<std::optional<Duration>> rate_limit_pause(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::optional<Duration>{};
  // Compared in floating point before converting: a cast of an out-of-range double is
  // undefined behaviour.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<Duration::rep>::max()) /
                                 static_cast<double>(Duration::period::den);
  if (seconds >= kMaxSeconds)
    return std::unexpected(NotifyError::http_retry(
        429, Duration::max(), "the service asked to wait longer than can be waited"));
  return std::optional<Duration>(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

std::optional<std::int64_t> rate_limit_header(const HttpResponse& response, std::string_view name) {
  const auto value = response_header(response, name);
  return value ? text_to_int(*value) : std::nullopt;
}

}  // namespace tidewing::services
