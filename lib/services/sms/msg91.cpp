/*
 * Turns an MSG91 URL into a Msg91 service, and a message into one JSON request that covers all its
 * targets. The parser fills the service's fields: host and user become the checked credentials,
 * path items and "to" numbers become targets, and colon pairs become an ordered mapping. The plan
 * builder reads those fields without changing them. It applies the mapping once to a shared set of
 * template variables, then copies the result for each target, so recipients differ only in their
 * number.
 */
#include "services/sms/msg91.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/notify_type.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace msg91 {

constexpr std::string_view kSchemes[] = {"msg91"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{template}@{authkey}/{targets}"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    {.key = "authkey",
     .name = "Authentication Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "template",
     .name = "Template ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9 _-]+$"},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "short_url", .name = "Short URL", .type = ArgType::Bool, .default_value = "no"},
    kToTargetsParam,
    {.key = "template_mapping", .name = "Template Mapping", .type = ArgType::String, .prefix = ":"},
}};

constexpr std::uint16_t kAccepted[] = {200};
// 200 is the one status listed as accepted for this gateway.
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace msg91

constinit const ServiceDetails msg91_details = {
    .id = "msg91",
    .name = "MSG91",
    .schemes = msg91::kSchemes,
    .service_url = "https://msg91.com/",
    .constructor = construct_service<Msg91, parse_msg91_url>,
    .formats = msg91::kFormats,
    .templates = msg91::kTemplates,
    .tokens = msg91::kTokens,
    .params = msg91::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

// Credentials are checked before any target is looked at, the key first, so a URL with both a bad
// key and a bad template reports the key.
Result<Msg91> parse_msg91_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  const std::string authkey = url_host(url);
  const std::string template_id = url_user(url);
  Msg91 msg91;
  msg91.short_url = arg_flag(msg91_details, url, "short_url");
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  // Keys are compared after decoding, so "a" and "%61" are the same key. A repeated key overwrites
  // the value in place and keeps its first position: a=1, b=2, a=3 gives a=3, b=2. build_plan
  // depends on both the uniqueness and the order.
  for (const auto& [raw_key, raw_value] : url.colon_pairs) {
    std::string key = percent_decode(raw_key);
    std::string value = percent_decode(raw_value);
    const auto found = std::find_if(msg91.mapping.begin(), msg91.mapping.end(),
                                    [&](const auto& pair) { return pair.first == key; });
    if (found != msg91.mapping.end())
      found->second = std::move(value);
    else
      msg91.mapping.emplace_back(std::move(key), std::move(value));
  }
  // The pattern needs at least one character, so an empty host is refused here too.
  auto checked_key = regex_check(authkey, "^[a-z0-9]+$", "i");
  if (!checked_key)
    return std::unexpected(
        config_error(msg91_details, "an invalid MSG91 Authentication Key was specified"));
  auto checked_template = regex_check(template_id, "^[a-z0-9 _-]+$", "i");
  if (!checked_template)
    return std::unexpected(
        config_error(msg91_details, "an invalid MSG91 Template ID was specified"));
  msg91.authkey = std::move(*checked_key);
  msg91.template_id = std::move(*checked_template);
  // An empty result is not an error at this point; build_plan reports it when a message is sent.
  msg91.targets = phone_target_digits(phone_targets(texts));
  return msg91;
}

std::string Msg91::debug() const {
  DebugStruct out("Msg91");
  out.field("template", template_id)
      .field("authkey", authkey)
      .field("short_url", short_url)
      .raw("targets", debug_list(targets))
      .raw("mapping", debug_pairs(mapping));
  return out.finish();
}

// Builds the variables, applies the mapping in order, then stamps one copy per target. The service
// stays unchanged, so the same object can plan further messages.
PlanStep Msg91::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty()) return no_valid_targets_step(msg91_details, NoTargetError::InvalidMessage);
  // "mobiles" is null until the recipient loop fills it. The body is a placeholder here, and the
  // message itself goes to gateway_request along with the payload.
  nlohmann::json variables = {{"body", std::string(BODY_TEXT_PLACEHOLDER)},
                              {"mobiles", nullptr},
                              {"type", std::string(notify_type_name(message.notify_type))}};
  // A key that names no variable adds one: "name" with "Ann" adds name=Ann. A key that names a
  // variable renames it, so "body" with "text" moves the body to "text", and an empty value
  // removes it. Each pair sees the result of the earlier ones: after that rename, a pair "text"
  // with "x" moves the body on to "x".
  for (const auto& [key, value] : mapping) {
    // The number has to stay under this key for each recipient, so it can't be renamed or removed.
    if (key == "mobiles") continue;
    const auto found = variables.find(key);
    if (found == variables.end()) {
      variables[key] = value;
      continue;
    }
    // A rename to the variable's own name is no rename: the variable stays as it is.
    if (value == key) continue;
    // The value is moved out first because erase invalidates the iterator. A rename onto an
    // existing variable replaces that variable's value.
    nlohmann::json taken = std::move(*found);
    variables.erase(key);
    if (!value.empty()) variables[value] = std::move(taken);
  }
  nlohmann::json recipients = nlohmann::json::array();
  for (const auto& target : targets) {
    nlohmann::json recipient = variables;
    // Set after the mapping has run, so the target's number wins over anything a rename put under
    // this key.
    recipient["mobiles"] = target;
    recipients.push_back(std::move(recipient));
  }
  const GatewayCall call{std::string(kMsg91ApiBase) + "/api/v5/flow/",
                         GatewayAuth::none(),
                         {},
                         {{"authkey", authkey.expose()}}};
  GatewayPayload payload;
  // short_url is sent as the number 1 or 0, not as a JSON boolean.
  payload.json = {{"recipients", std::move(recipients)},
                  {"short_url", short_url ? 1 : 0},
                  {"template_id", template_id.expose()}};
  // One request for every recipient: they are accepted or refused together, with no label.
  return gateway_step(msg91::kShape,
                      gateway_request(msg91::kShape, call, std::move(payload), message, context));
}

}  // namespace tidewing::services
