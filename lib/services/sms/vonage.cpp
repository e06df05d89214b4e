/*
 * Parses a Vonage URL into a checked sender object and turns a message into form requests for the
 * SMS gateway. parse_vonage_url takes sender, key and secret from the URL parts, lets query
 * arguments replace them, and returns an error at the first value that fails its check. build_plan
 * then gives gateway_plan the address, the accepted status and a callback that fills in the form
 * for a batch of numbers. The details table names the parser as its constructor, and the parser
 * reads its default ttl from that same table.
 */
#include "services/sms/vonage.hpp"

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace vonage {

constexpr std::string_view kSchemes[] = {"vonage", "nexmo"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}:{secret}@{from_phone}",
    "{schema}://{apikey}:{secret}@{from_phone}/{targets}",
};
constexpr std::array<ArgSpec, 5> kTokens = {{
    apikey_token("^[a-z0-9]+$"),
    kFromPhoneToken,
    {.key = "secret",
     .name = "API Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
    kTargetPhoneToken,
    kOptionalTargetsToken,
}};
// The ttl limits are in milliseconds, from 20 seconds to 7 days, with 15 minutes as the default.
// parse_vonage_url repeats both limits as literals but reads the default from here, so a limit has
// to be changed in both places.
constexpr std::array<ArgSpec, 5> kParams = {{
    kFromSetsFromPhoneWithSource,
    kKeySetsApikey,
    kSecretSetsSecret,
    kToTargetsParam,
    {.key = "ttl",
     .name = "ttl",
     .type = ArgType::Int,
     .default_value = "900000",
     .min = 20000,
     .max = 604800000},
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Form, .statuses = kAccepted};

}  // namespace vonage

constinit const ServiceDetails vonage_details = {
    .id = "vonage",
    .name = "Vonage",
    .schemes = vonage::kSchemes,
    .service_url = "https://www.vonage.com/",
    .constructor = construct_service<Vonage, parse_vonage_url>,
    .formats = vonage::kFormats,
    .templates = vonage::kTemplates,
    .tokens = vonage::kTokens,
    .params = vonage::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Vonage> parse_vonage_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  std::string sender = url_host(url);
  std::string apikey = url_user(url);
  std::string secret = url_password(url);
  // Query arguments are applied after the URL parts and so win over them; a sender given as source
  // or from replaces the host.
  if (auto value = arg_decoded(vonage_details, url, "key")) apikey = std::move(*value);
  if (auto value = arg_decoded(vonage_details, url, "secret")) secret = std::move(*value);
  if (auto value = first_query_decoded(url, {"source", "from"})) sender = std::move(*value);
  const auto ttl_text = arg_decoded(vonage_details, url, "ttl");
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));

  auto checked_key = regex_check(apikey, "^[a-z0-9]+$", "i");
  if (!checked_key)
    return std::unexpected(config_error(vonage_details, "an invalid Vonage API Key was specified"));
  auto checked_secret = regex_check(secret, "^[a-z0-9]+$", "i");
  if (!checked_secret)
    return std::unexpected(
        config_error(vonage_details, "an invalid Vonage API Secret was specified"));
  std::optional<std::int64_t> ttl;
  if (ttl_text) ttl = text_to_int(*ttl_text);
  // Text that yields no integer falls back to the default, just like a missing ttl, whereas an
  // integer outside the limits is an error: ttl=abc gives 900000, ttl=5000 fails.
  if (!ttl) ttl = text_to_int(arg_default(vonage_details, "ttl"));
  if (!ttl || *ttl < 20000 || *ttl > 604800000)
    return std::unexpected(
        config_error(vonage_details, "the Vonage TTL specified is out of range"));
  const auto number = phone_number_check(sender, 10);
  if (!number)
    return std::unexpected(
        config_error(vonage_details, "the Account (From) Phone # specified is invalid"));
  Vonage vonage;
  vonage.apikey = std::move(*checked_key);
  vonage.secret = std::move(*checked_secret);
  vonage.ttl = *ttl;
  vonage.source = number->number;
  vonage.targets = phone_target_digits(phone_targets(texts));
  return vonage;
}

std::string Vonage::debug() const {
  DebugStruct out("Vonage");
  out.field("apikey", apikey)
      .field("secret", secret)
      .field("ttl", ttl)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Vonage::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const GatewayCall call{std::string(kVonageApiBase) + "/sms/json",
                         GatewayAuth::none(),
                         {{"Content-Type", "application/x-www-form-urlencoded"}}};
  std::span<const std::string> numbers = targets;
  // Without targets the sender's own number becomes the single recipient. The span points at the
  // member itself, not at a copy.
  if (numbers.empty()) numbers = std::span<const std::string>(&source, 1);
  // Captures by reference, so the callback must not outlive the message or this object. Only the
  // first number of a batch is sent, which requires batches of exactly one.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.pairs = {{"api_key", apikey.expose()}, {"api_secret", secret.expose()},
                     {"ttl", std::to_string(ttl)}, {"from", source},
                     {"text", message.body},       {"to", batch.front()}};
    return payload;
  };
  return gateway_plan(vonage_details, vonage::kShape, call, numbers, build, message, context);
}

}  // namespace tidewing::services
