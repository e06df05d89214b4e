/*
 * Takes an API key, a sender and targets from the URL and plans a JSON POST for the targets
 * through gateway_plan. The parser stores phone numbers as bare digits, and build_plan puts the
 * plus sign back when it writes them.
 */
#include "services/sms/httpsms.hpp"

#include "core/args.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace httpsms {

constexpr std::string_view kSchemes[] = {"httpsms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::array<ArgSpec, 3> kParams = {{
    kFromPhoneParam,
    kKeySetsApikey,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
// With no targets left, the plan reports a configuration error; the parser itself does not check
// for an empty list.
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Json, .statuses = kAccepted, .no_target = NoTargetError::Config};

}  // namespace httpsms

constinit const ServiceDetails httpsms_details = {
    .id = "httpsms",
    .name = "httpSMS",
    .schemes = httpsms::kSchemes,
    .service_url = "https://httpsms.com/",
    .constructor = construct_service<HttpSms, parse_httpsms_url>,
    .formats = httpsms::kFormats,
    .templates = kApikeyFromPhoneTemplates,
    .tokens = kApikeyFromPhoneTokens,
    .params = httpsms::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<HttpSms> parse_httpsms_url(const ParsedUrl& url) {
  // A key in the query wins over the user part of the URL.
  const std::string key = query_value_decoded(url, "key").value_or(url_user(url));
  auto checked = non_blank(key);
  if (!checked)
    return std::unexpected(config_error(httpsms_details, "an invalid API Key was specified"));
  // Sender and targets are worked out together, so a failure here is reported as a bad sender.
  auto phones = phone_from_to(url);
  if (!phones)
    return std::unexpected(
        config_error(httpsms_details, "the Account (From) Phone # specified is invalid"));
  HttpSms service;
  service.apikey = std::move(*checked);
  // The fields are moved out of phones one by one, so phones must not be read after these lines.
  service.source = std::move(phones->sender);
  service.targets = std::move(phones->targets);
  return service;
}

std::string HttpSms::debug() const {
  DebugStruct out("HttpSms");
  out.field("apikey", apikey).field("source", source).raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep HttpSms::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const GatewayCall call{std::string(kHttpSmsApiBase) + "/v1/messages/send",
                         GatewayAuth::header("x-api-key", apikey),
                         {}};
  // The lambda writes only the front of the span, so it relies on batches of one target. It also
  // refers to this object and is meant for use during this call only.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // Stored digits such as 15551234567 are sent as +15551234567. The content is a placeholder,
    // since the message is given to gateway_plan separately.
    payload.json = {{"content", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"from", "+" + source},
                    {"to", "+" + batch.front()}};
    return payload;
  };
  return gateway_plan(httpsms_details, httpsms::kShape, call, targets, build, message, context);
}

}  // namespace tidewing::services
