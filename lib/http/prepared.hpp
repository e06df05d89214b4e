// A request paired with the one-shot handler that turns its outcome into the next plan step,
// and the response checks every handler classifies responses with.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"

namespace tidewing {

struct PlanStep;

// Called at most once with the send result; a handler never called is released with its state.
using ResponseHandler = std::move_only_function<PlanStep(Result<HttpResponse>)>;

struct PreparedRequest {
  OutgoingRequest request;
  ResponseHandler handler;
};

PreparedRequest prepare_request(OutgoingRequest request, ResponseHandler handler);
// The handler accepts exactly the listed statuses (a static list).
PreparedRequest expect_status(OutgoingRequest request, std::span<const std::uint16_t> statuses);
// The handler accepts every status from 200 to 299.
PreparedRequest expect_success(OutgoingRequest request);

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

// The decisions of the two ready-made handlers, without the plan-step wrapping: success
// means the done step, an error the failed step carrying it.
Result<void> check_expected_status(const Result<HttpResponse>& sent,
                                   std::span<const std::uint16_t> statuses);
Result<void> check_success(const Result<HttpResponse>& sent);

}  // namespace tidewing
