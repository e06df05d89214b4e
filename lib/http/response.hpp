// The response checks every response handler classifies responses with.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"

namespace tidewing {

// Success for 200..299 and for any of `extra`.
Result<void> ensure_success(const HttpResponse& response,
                            std::span<const std::uint16_t> extra = {});
NotifyError status_error(const HttpResponse& response, std::string text,
                         std::optional<Duration> default_delay);
NotifyError response_error(const HttpResponse& response, std::optional<Duration> default_delay);
NotifyError http_failure(const HttpResponse& response);
// The body's words joined by single spaces, cut to 200 characters plus "...".
std::string response_error_text(const HttpResponse& response);
std::optional<Duration> retry_after(const HttpResponse& response);
std::optional<nlohmann::json> response_json(const HttpResponse& response);
std::optional<std::string> response_header(const HttpResponse& response, std::string_view name);

// The decisions of the two ready-made handlers (core/request_step.hpp), without the plan-step
// wrapping: success means the done step, an error the failed step carrying it.
Result<void> check_expected_status(const Result<HttpResponse>& sent,
                                   std::span<const std::uint16_t> statuses);
Result<void> check_success(const Result<HttpResponse>& sent);

}  // namespace tidewing
