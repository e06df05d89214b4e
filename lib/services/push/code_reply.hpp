// The "code" reply checks of the token push services: a JSON answer whose `code` member must
// hold one value, and the failure text each service gives otherwise.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/plan.hpp"

namespace tidewing::services {

enum class CodeNumber : unsigned char {
  IntegerOnly,     // a JSON integer (200.0 does not count)
  IntegerOrFloat,  // an integer or a float of that value
};

// The answer's `code` when it is a number of the accepted form; none otherwise.
std::optional<std::int64_t> reply_code(const nlohmann::json& answer, CodeNumber form);

// A 200 answer whose JSON `code` equals `wanted` succeeds; another status fails with the
// status error; any other 200 answer fails with the service error of `describe(answer)`.
PlanStep check_code_reply(const Result<HttpResponse>& sent, std::int64_t wanted, CodeNumber form,
                          std::string (*describe)(const nlohmann::json& answer));

// The general form: a sent request whose `accepted(response, answer)` holds succeeds (the
// answer is the body read as JSON, null when it is not JSON); otherwise the failure is the
// service error of `describe(response, answer)` when that gives a text, else the status
// error with the response text.
using ReplyAccepted = bool (*)(const HttpResponse& response, const nlohmann::json& answer);
using ReplyDescribe = std::optional<std::string> (*)(const HttpResponse& response,
                                                     const nlohmann::json& answer);
PlanStep check_json_reply(const Result<HttpResponse>& sent, ReplyAccepted accepted,
                          ReplyDescribe describe);

}  // namespace tidewing::services
