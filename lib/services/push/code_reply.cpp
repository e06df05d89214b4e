/*
 * Decides from a push service's HTTP answer whether a plan step succeeded, either by a number in
 * its JSON or by a caller's own test.
 */
#include "services/push/code_reply.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "http/response.hpp"
#include "services/common/statuses.hpp"

namespace tidewing::services {

std::optional<std::int64_t> reply_code(const nlohmann::json& answer, CodeNumber form) {
  if (!answer.is_object()) return std::nullopt;
  const auto code = answer.find("code");
  if (code == answer.end()) return std::nullopt;
  if (code->is_number_integer()) return code->get<std::int64_t>();
  if (code->is_number_unsigned() && code->get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(code->get<std::uint64_t>());
  // 200.0 yields 200, while 200.5 yields none. The 9e18 limit lies below the int64 maximum of
  // about 9.22e18, so the cast cannot overflow.
  if (form == CodeNumber::IntegerOrFloat && code->is_number_float()) {
    const double value = code->get<double>();
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9e18)
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// A body that is not JSON becomes null, has no code and so fails. describe must therefore cope
// with null and must not itself be a null pointer.
PlanStep check_code_reply(const Result<HttpResponse>& sent, std::int64_t wanted, CodeNumber form,
                          std::string (*describe)(const nlohmann::json& answer)) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const nlohmann::json answer = response_json(*sent).value_or(nlohmann::json());
  if (reply_code(answer, form) == wanted) return PlanStep::done();
  return PlanStep::failed(NotifyError::service(describe(answer)));
}

// The status is not tested first, so accepted must judge it as well. Here describe may be null,
// which leads straight to the status error.
PlanStep check_json_reply(const Result<HttpResponse>& sent, ReplyAccepted accepted,
                          ReplyDescribe describe) {
  if (!sent) return PlanStep::failed(sent.error());
  const nlohmann::json answer = response_json(*sent).value_or(nlohmann::json());
  if (accepted(*sent, answer)) return PlanStep::done();
  if (auto text = describe ? describe(*sent, answer) : std::nullopt)
    return PlanStep::failed(NotifyError::service(std::move(*text)));
  return PlanStep::failed(status_error(*sent));
}

}  // namespace tidewing::services
