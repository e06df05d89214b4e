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

// The body's words joined by single spaces, as utf8::clean_line shows them: control
// characters replaced, cut to 200 characters plus "...".
std::string response_error_text(const HttpResponse& response);
std::optional<Duration> retry_after(const HttpResponse& response);
std::optional<nlohmann::json> response_json(const HttpResponse& response);
// response_json when the body is a JSON object; none otherwise.
std::optional<nlohmann::json> response_json_object(const HttpResponse& response);
// A JSON value as text: a string unchanged, null as "", anything else as its compact JSON text.
std::string json_value_text(const nlohmann::json& value);
std::optional<std::string> response_header(const HttpResponse& response, std::string_view name);

// The status checks. A response, or the outcome of a send (whose transport error passes
// through), is accepted for exactly the listed statuses (`check_status`) or for 200..299 and
// any of `extra` (`check_success`); else the error is `status_error`'s. The ready-made
// handlers of core/request_step.hpp (`expect_status`, `expect_success`) decide with them.
Result<void> check_status(const HttpResponse& response, std::span<const std::uint16_t> statuses);
Result<void> check_status(const Result<HttpResponse>& sent,
                          std::span<const std::uint16_t> statuses);
Result<void> check_success(const HttpResponse& response, std::span<const std::uint16_t> extra = {});
Result<void> check_success(const Result<HttpResponse>& sent,
                           std::span<const std::uint16_t> extra = {});
// The error of a refused response: its text (the body's words, `response_error_text`, when
// not given), retried after the response's Retry-After, else `default_delay`, when the status
// is 429 or 503 and there is a delay.
NotifyError status_error(const HttpResponse& response, std::string text,
                         std::optional<Duration> default_delay = std::nullopt);
NotifyError status_error(const HttpResponse& response,
                         std::optional<Duration> default_delay = std::nullopt);

}  // namespace tidewing
