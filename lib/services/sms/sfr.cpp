#include "services/sms/sfr.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace sfr {

constexpr std::string_view kName = "Société Française du Radiotéléphone";
constexpr std::string_view kSchemes[] = {"sfr"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{space_id}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "password",
     .name = "Service Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "space_id",
     .name = "Space ID",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target",
     .name = "Recipient Phone Number",
     .type = ArgType::String,
     .pattern = R"(^\+?[0-9\s)(+-]+$)"},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "Service ID", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kMedia[] = {"SMS", "SMSLong", "SMSUnicode", "SMSUnicodeLong"};
constexpr std::string_view kVoices[] = {"claire08s", "laura8k"};
constexpr std::string_view kFromAlias[] = {"from"};
constexpr std::array<ArgSpec, 6> kParams = {{
    {.key = "lang",
     .name = "Language",
     .type = ArgType::String,
     .default_value = "fr_FR",
     .required = true},
    {.key = "media",
     .name = "Media Type",
     .type = ArgType::String,
     .default_value = "SMSUnicode",
     .values = kMedia,
     .required = true},
    {.key = "sender",
     .name = "Sender Name",
     .type = ArgType::String,
     .required = true,
     .aliases = kFromAlias},
    {.key = "timeout", .name = "Timeout", .type = ArgType::Int, .default_value = "2880"},
    kToTargetsParam,
    {.key = "voice",
     .name = "TTS Voice",
     .type = ArgType::String,
     .default_value = "claire08s",
     .values = kVoices},
}};

// A status from this list only gets a reply as far as the "success" test in handle_sfr_response;
// it does not count as delivered by itself.
constexpr std::uint16_t kReplyStatuses[] = {200, 204};

}  // namespace sfr

constinit const ServiceDetails sfr_details = {
    .id = "sfr",
    .name = sfr::kName,
    .schemes = sfr::kSchemes,
    .service_url = "https://www.sfr.fr/",
    .constructor = construct_service<Sfr, parse_sfr_url>,
    .formats = sfr::kFormats,
    .templates = sfr::kTemplates,
    .tokens = sfr::kTokens,
    .params = sfr::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Sfr> parse_sfr_url(const ParsedUrl& url) {
  Sfr sfr;
  const std::string space_id = url.host;
  std::vector<std::string> texts = url_path_items(url);
  if (auto raw = arg_raw(sfr_details, url, "sender")) sfr.sender = percent_decode(*raw);
  const std::string timeout_text = arg_text(sfr_details, url, "timeout");
  sfr.voice = arg_text(sfr_details, url, "voice");
  sfr.lang = arg_text(sfr_details, url, "lang");
  sfr.media = arg_text(sfr_details, url, "media");
  // Adds the `to` numbers behind the path's items. It has to come before valid_phone_digits, which
  // makes the final list from `texts`.
  append_to_phone_list(texts, url, false);
  sfr.user = url_user(url);
  const std::string password = url_password(url);
  // The checks run in a fixed order, credentials, space ID, then targets, and the first one that
  // fails decides the message. A URL lacking both password and space ID therefore reports the
  // credentials.
  if (sfr.user.empty() || password.empty())
    return std::unexpected(config_error(
        sfr_details,
        "a SFR user (serviceId) and password (servicePassword) combination was not provided"));
  if (space_id.empty())
    return std::unexpected(config_error(sfr_details, "a SFR Space ID is required"));
  // A text that fails the phone check with a minimum of 10 digits is dropped without a message.
  // One bad number among several does not fail the URL; the error comes only when none is left.
  sfr.targets = valid_phone_digits(texts, 10);
  if (sfr.targets.empty())
    return std::unexpected(config_error(sfr_details, "no receiver phone number has been provided"));
  sfr.password = password;
  sfr.space_id = space_id;
  // A timeout that is not a number never rejects the URL. "60" gives 60, while "abc" falls back to
  // the default in the argument table, and to the literal 2880 should that text not convert
  // either.
  auto timeout = text_to_int(timeout_text);
  if (!timeout) timeout = text_to_int(arg_default(sfr_details, "timeout"));
  sfr.timeout = timeout.value_or(2880);
  return sfr;
}

std::string Sfr::debug() const {
  DebugStruct out("Sfr");
  // password and space_id are passed as Secret values, not through expose(); keep it so, or their
  // plain text would land in the debug output.
  out.field("user", user)
      .field("password", password)
      .field("space_id", space_id)
      .field("lang", lang)
      .field("sender", sender)
      .field("media", media)
      .field("timeout", timeout)
      .field("voice", voice)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// gateway_reply has three outcomes: an error for a failed send or an unlisted status, none for a
// body that is no JSON object, and the object itself. Only the object can lead to done(); the
// other two end in a failed step.
PlanStep handle_sfr_response(Result<HttpResponse> sent) {
  const auto answer = gateway_reply(std::move(sent), sfr::kReplyStatuses);
  if (!answer) return PlanStep::failed(answer.error());
  const auto& reply = *answer;
  if (reply) {
    // A missing "success" counts as failure. The truthiness test also takes values other than a
    // plain true.
    if (const auto success = reply->find("success");
        success != reply->end() && json_truthy(*success))
      return PlanStep::done();
  }
  // Stays "UNKNOWN" when there is no JSON object or the object has no "errorCode". It is held as
  // JSON so that a code of whatever JSON type can be copied in and turned to text by the same
  // call.
  nlohmann::json code = "UNKNOWN";
  if (reply) {
    if (const auto found = reply->find("errorCode"); found != reply->end()) code = *found;
  }
  return PlanStep::failed(NotifyError::service(
      fmt::format("SFR notification was not sent: server_error={}", json_to_string(code, {}))));
}

PlanStep Sfr::build_plan(const PreparedMessage& message, const SendContext&) const {
  // The credentials do not depend on the target, so they become text once, before the loop, and
  // every request reuses that text.
  const nlohmann::json authenticate = {{"lang", lang},
                                       {"serviceId", user},
                                       {"servicePassword", password.expose()},
                                       {"spaceId", space_id.expose()}};
  const std::string authenticate_text = json_to_string(authenticate, {});
  const std::string url =
      std::string(kSfrApiBase) + "/DmcWS/1.5.8/JsonService/MessagesUnitairesWS/addSingleCall";
  std::vector<PlanStep> steps;
  // The list is not tested for being empty here, since parse_sfr_url has already refused such a
  // URL.
  for (const auto& target : targets) {
    // "textMsg" carries a placeholder that json_to_string replaces with message.body below. The
    // credentials document has no placeholder and is therefore written with {}.
    const nlohmann::json unit = {
        {"from", sender},     {"media", media}, {"textMsg", std::string(BODY_TEXT_PLACEHOLDER)},
        {"timeout", timeout}, {"to", target},   {"ttsVoice", voice}};
    OutgoingRequest request = add_query(new_request(HttpMethod::Post, url),
                                        {{"authenticate", authenticate_text},
                                         {"messageUnitaire", json_to_string(unit, message.body)}});
    // The label is the target's digits, which ties each result to its number.
    steps.push_back(
        labelled_request_step(PlanStep::request(std::move(request), handle_sfr_response), target));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
