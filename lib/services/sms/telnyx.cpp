/*
 * Turns a telnyx URL into a Telnyx object, and that object into a plan that posts one JSON message
 * per target. parse_telnyx_url checks the key and the phone numbers before it fills any field, and
 * build_plan later reads those fields without checking them again. The builder in build_plan only
 * writes the JSON of one message; gateway_plan gets it together with the address, the bearer key
 * and the target list.
 */
#include "services/sms/telnyx.hpp"

#include "core/args.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace telnyx {

constexpr std::string_view kSchemes[] = {"telnyx"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::array<ArgSpec, 4> kParams = {{
    kFromPhoneParam,
    kKeySetsApikey,
    {.key = "profile", .name = "Messaging Profile ID", .type = ArgType::String},
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
// The builder in build_plan reads only the front of its batch, so the batch size has to stay 1;
// any further number in a batch would get no message.
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json,
                                 .batch = 1,
                                 .statuses = kAccepted,
                                 .no_target = NoTargetError::Config};

}  // namespace telnyx

constinit const ServiceDetails telnyx_details = {
    .id = "telnyx",
    .name = "Telnyx",
    .schemes = telnyx::kSchemes,
    .service_url = "https://telnyx.com/",
    .constructor = construct_service<Telnyx, parse_telnyx_url>,
    .formats = telnyx::kFormats,
    .templates = kApikeyFromPhoneTemplates,
    .tokens = kApikeyFromPhoneTokens,
    .params = telnyx::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Telnyx> parse_telnyx_url(const ParsedUrl& url) {
  // The key parameter wins over the user part: with user A and key=B the key is B.
  const std::string key = query_value_decoded(url, "key").value_or(url_user(url));
  const auto profile = query_value_decoded(url, "profile");
  auto apikey = non_blank(key);
  if (!apikey)
    return std::unexpected(config_error(telnyx_details, "an invalid Telnyx API Key was specified"));
  auto phones = phone_from_to(url);
  if (!phones)
    return std::unexpected(
        config_error(telnyx_details, "the Account (From) Phone # specified is invalid"));
  Telnyx telnyx;
  telnyx.apikey = std::move(*apikey);
  telnyx.source = std::move(phones->sender);
  telnyx.targets = std::move(phones->targets);
  // Unlike a bad key or sender, a missing profile is no error; build_plan then leaves
  // messaging_profile_id out.
  telnyx.profile = non_blank_of(profile);
  return telnyx;
}

std::string Telnyx::debug() const {
  DebugStruct out("Telnyx");
  out.field("apikey", apikey)
      .field("source", source)
      .field("profile", profile)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Telnyx::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const GatewayCall call{std::string(kTelnyxApiBase) + "/v2/messages",
                         GatewayAuth::bearer(apikey),
                         {},
                         {{"Accept", "application/json"}}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // Numbers are stored without the plus sign, which is added here: 15551234567 goes out as
    // +15551234567. The text is a placeholder, not the message itself.
    payload.json = {{"from", "+" + source},
                    {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"to", "+" + batch.front()}};
    if (profile) payload.json["messaging_profile_id"] = *profile;
    return payload;
  };
  return gateway_plan(telnyx_details, telnyx::kShape, call, targets, build, message, context);
}

}  // namespace tidewing::services
