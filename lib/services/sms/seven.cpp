#include "services/sms/seven.hpp"

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace seven {

constexpr std::string_view kSchemes[] = {"seven"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}"};
constexpr std::array<ArgSpec, 3> kTokens = {{
    kApikeyToken,
    kTargetPhoneToken,
    kTargetsToken,
}};
constexpr std::string_view kFromAlias[] = {"from"};
constexpr std::array<ArgSpec, 4> kParams = {{
    {.key = "flash", .name = "Flash", .type = ArgType::Bool, .default_value = "no"},
    {.key = "label", .name = "Label", .type = ArgType::String},
    {.key = "source",
     .name = "Originating Address",
     .type = ArgType::String,
     .aliases = kFromAlias},
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200, 201};
// `batch` keeps its default of 1, so one request goes out per target. The callback in build_plan
// depends on this, as it reads just the first number of its batch.
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json,
                                 .statuses = kAccepted,
                                 .no_target = NoTargetError::Config,
                                 .user_agent = false};

// Turns blank text into none, so that build_plan leaves the key out instead of sending an empty
// string: "  " gives none and " Bob " gives "Bob".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text || trim_text(*text).empty()) return std::nullopt;
  return std::string(trim_text(*text));
}

}  // namespace seven

constinit const ServiceDetails seven_details = {
    .id = "seven",
    .name = "seven",
    .schemes = seven::kSchemes,
    .service_url = "https://www.seven.io/",
    .constructor = construct_service<Seven, parse_seven_url>,
    .formats = seven::kFormats,
    .templates = seven::kTemplates,
    .tokens = seven::kTokens,
    .params = seven::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Seven> parse_seven_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  const std::string apikey = url_host(url);
  // Must run before valid_phone_digits reads `texts`. Numbers from `to` land behind those of the
  // path.
  append_to_phone_list(texts, url, false);
  // The order of the keys is their priority: `from` wins, and `source` counts when `from` is
  // absent or empty.
  const auto source = first_query_decoded(url, {"from", "source"});
  Seven seven;
  seven.flash = arg_flag(seven_details, url, "flash");
  std::optional<std::string> label;
  if (auto raw = query_value(url, "label")) label = std::string(*raw);
  if (apikey.empty())
    return std::unexpected(
        NotifyError::config(seven_details.name, "an invalid seven API Key was specified"));
  seven.apikey = apikey;
  seven.source = seven::trimmed_or_none(source);
  seven.label = seven::trimmed_or_none(label);
  seven.targets = valid_phone_digits(texts, 10);
  return seven;
}

std::string Seven::debug() const {
  DebugStruct out("Seven");
  out.field("apikey", apikey)
      .field("source", source)
      .field("flash", flash)
      .field("label", label)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Seven::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Tested ahead of gateway_plan's own empty check, so the user gets this wording and not the
  // shared "no valid targets" text.
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::config(seven_details.name, "there were no seven targets to notify"));
  // The gateway takes the program's name in its SentWith header, not as the User-Agent.
  const GatewayCall call{std::string(kSevenApiBase) + "/api/sms",
                         GatewayAuth::header("X-Api-Key", apikey),
                         {{"Accept", "application/json"}, {"SentWith", context.asset.app_id}}};
  // Holds the keys that are the same for every target. The text is a placeholder here; json_body
  // receives the message body and fills it in.
  nlohmann::json base = {{"text", std::string(BODY_TEXT_PLACEHOLDER)}};
  if (flash) base["flash"] = true;
  if (source) base["from"] = *source;
  if (label) base["label"] = *label;
  // Works on a copy of `base`, so one target's "to" never reaches another request. The stored
  // digits "15551234567" become "+15551234567". Capturing locals by reference is fine because
  // gateway_plan calls this before it returns.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.json = base;
    payload.json["to"] = "+" + batch.front();
    return payload;
  };
  return gateway_plan(seven_details, seven::kShape, call, targets, build, message, context);
}

}  // namespace tidewing::services
