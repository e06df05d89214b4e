/*
 * Turns a viber URL into a Viber value, and that value into one POST per receiver. parse_viber_url
 * gathers the host, path and "to" items, takes the token from the query or else from the host, and
 * keeps the rest as receivers. build_plan prepares the sender once and shares it between the
 * steps. Each step ends in on_viber_response, which counts a send as done only when the HTTP
 * status is 200 and the JSON "status" is zero.
 */
#include "services/messenger/viber.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace viber {

constexpr std::string_view kSchemes[] = {"viber"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}/{targets}"};
constexpr std::array<ArgSpec, 2> kTokens = {{
    {.key = "targets",
     .name = "Receiver IDs",
     .type = ArgType::List,
     .required = true,
     .delim = "/"},
    {.key = "token",
     .name = "Authentication Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
constexpr std::array<ArgSpec, 4> kParams = {{
    {.key = "avatar", .name = "Bot Avatar URL", .type = ArgType::String},
    {.key = "from", .name = "Bot Name", .type = ArgType::String},
    kMessengerToArg,
    kMessengerTokenArg,
}};
// Applies to the configured bot name and to the application description that stands in for it.
constexpr std::size_t kNameLimit = 28;

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(utf8::prefix(text, count));
}

// Zero as Viber writes it: 0, 0.x, "0" (with a sign), or false.
bool status_is_zero(const nlohmann::json& status) {
  if (status.is_boolean()) return !status.get<bool>();
  // nlohmann counts unsigned values as integers too, so the unsigned test has to come first for
  // the two branches to stay apart.
  if (status.is_number_unsigned()) return status.get<std::uint64_t>() == 0;
  if (status.is_number_integer()) return status.get<std::int64_t>() == 0;
  if (status.is_number_float()) {
    const double value = status.get<double>();
    // Truncation makes 0.7 and -0.5 count as zero, while 1.2 becomes 1 and does not.
    return std::isfinite(value) && std::trunc(value) == 0;
  }
  if (status.is_string()) {
    const auto value = text_to_int(trim_text(status.get<std::string>()));
    return value && *value == 0;
  }
  // Null, arrays and objects are not zero, so the caller treats them as a refusal.
  return false;
}

// Gives none for a missing or non-text member; on_viber_response then picks the fallback,
// "unknown" for a 200 answer and empty text otherwise.
std::optional<std::string> status_message(const nlohmann::json& body) {
  const auto member = body.find("status_message");
  if (member == body.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace viber

constinit const ServiceDetails viber_details = {
    .id = "viber",
    .name = "Viber",
    .schemes = viber::kSchemes,
    .service_url = "https://www.viber.com/",
    .constructor = construct_service<Viber, parse_viber_url>,
    .formats = viber::kFormats,
    .templates = viber::kTemplates,
    .tokens = viber::kTokens,
    .params = viber::kParams,
    .title_maxlen = 0,
    .body_maxlen = 30000,
};

Result<Viber> parse_viber_url(const ParsedUrl& url) {
  // The host goes first because it is the token unless the query names one. With host "tok" and
  // path "a/b" the receivers are a and b; with host "a", path "b" and a token in the query, they
  // are again a and b.
  std::vector<std::string> candidates{percent_decode(url.host)};
  for (auto& item : split_items(url.fullpath.value_or(""))) candidates.push_back(std::move(item));
  std::string token;
  if (auto query = arg_decoded(viber_details, url, "token")) {
    token = std::move(*query);
  } else {
    // The host was pushed unconditionally, even when empty, so front() has an element to read.
    token = candidates.front();
    candidates.erase(candidates.begin());
  }
  // Must follow the choice of token, so that an item from "to" cannot be taken for it.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& piece : split_plain(*to)) candidates.push_back(std::move(piece));

  const auto checked = nonblank_check(token);
  if (!checked)
    return std::unexpected(NotifyError::config(
        viber_details.name, "an invalid Viber authentication token was specified"));
  Viber out;
  out.token = *checked;
  // Trimming before the cut keeps outer blanks from using up the limit. A missing name ends up
  // empty, which build_plan takes as the sign to use the application description.
  out.source = viber::first_chars(trim_text(arg_decoded(viber_details, url, "from").value_or("")),
                                  viber::kNameLimit);
  if (auto avatar = arg_decoded(viber_details, url, "avatar")) {
    const auto trimmed = trim_text(*avatar);
    // A blank avatar stays unset, and build_plan then leaves the member out of the sender.
    if (!trimmed.empty()) out.avatar = std::string(trimmed);
  }
  out.targets = unique_items(candidates);
  return out;
}

std::string Viber::debug() const {
  return DebugStruct("Viber")
      .field("token", token)
      .raw("targets", debug_list(targets))
      .field("source", source)
      .field("avatar", avatar)
      .finish();
}

PlanStep on_viber_response(Result<HttpResponse> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  const auto body = response_json(*result);
  // The body is parsed before the HTTP status is looked at, so an answer that is not JSON gives
  // this error whatever its status.
  if (!body) return PlanStep::failed(NotifyError::service("invalid JSON response from Viber"));
  if (!body->is_object())
    return PlanStep::failed(NotifyError::service("unexpected JSON response from Viber"));
  if (result->status == 200) {
    const auto status = body->find("status");
    // A 200 answer without a "status" member is a failure, just like one with a non-zero status.
    if (status != body->end() && viber::status_is_zero(*status)) return PlanStep::done();
    return PlanStep::failed(NotifyError::service(
        fmt::format("Viber error: {}", viber::status_message(*body).value_or("unknown"))));
  }
  return PlanStep::failed(status_error(*result, viber::status_message(*body).value_or("")));
}

PlanStep Viber::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Viber receivers to notify"));
  nlohmann::json sender = {
      {"name",
       source.empty() ? viber::first_chars(context.asset.app_desc, viber::kNameLimit) : source}};
  if (avatar) sender["avatar"] = *avatar;
  const std::string url = fmt::format("{}/pa/send_message", kViberApiBase);
  // The lambda holds references to locals such as sender and url, so it may only be called while
  // build_plan is running.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& receiver) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "X-Viber-Auth-Token", token.expose());
    // The text member carries a placeholder; the message body itself goes to json_body as a
    // separate argument.
    const nlohmann::json body = {{"receiver", receiver},
                                 {"sender", sender},
                                 {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                                 {"type", "text"}};
    return PlanStep::request(json_body(std::move(request), body, message.body), on_viber_response);
  }));
}

}  // namespace tidewing::services
