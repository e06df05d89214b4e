#include "services/sms/burstsms.hpp"

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace burstsms {

constexpr std::string_view kSchemes[] = {"burstsms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{secret}@{sender_id}/{targets}"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    apikey_token("^[a-z0-9]+$"),
    {.key = "secret",
     .name = "API Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
    {.key = "sender_id", .name = "Sender ID", .type = ArgType::String, .required = true},
    kTargetPhoneToken,
    kTargetsToken,
}};
// Written in lower case because the parser lowers the given country before it compares.
constexpr std::string_view kCountries[] = {"au", "nz", "gb", "us"};
constexpr std::string_view kSourceAlias[] = {"source"};
constexpr std::string_view kSetsSender[] = {"sender_id"};
constexpr std::array<ArgSpec, 7> kParams = {{
    kBatchParam,
    {.key = "country",
     .name = "Country",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kCountries},
    {.key = "from", .type = ArgType::String, .aliases = kSourceAlias, .sets = kSetsSender},
    kKeySetsApikey,
    kSecretSetsSecret,
    kToTargetsParam,
    {.key = "validity", .name = "validity", .type = ArgType::Int},
}};

constexpr std::uint16_t kAccepted[] = {200};
// The separator matters beyond the label: build_plan uses this same rule to write the "to" field,
// so a change here also changes what the gateway receives.
constexpr GatewayShape kShape = {
    .body = GatewayShape::Body::Form, .label = {.separator = ","}, .statuses = kAccepted};

}  // namespace burstsms

constinit const ServiceDetails burstsms_details = {
    .id = "burstsms",
    .name = "Burst SMS",
    .schemes = burstsms::kSchemes,
    .service_url = "https://burstsms.com/",
    .constructor = construct_service<BurstSms, parse_burstsms_url>,
    .formats = burstsms::kFormats,
    .templates = burstsms::kTemplates,
    .tokens = burstsms::kTokens,
    .params = burstsms::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

// Query arguments win over the URL parts: key over the user, secret over the password, and source
// or from over the host. A host replaced in this way isn't added to the recipients, which come
// from the path and to_targets.
Result<BurstSms> parse_burstsms_url(const ParsedUrl& url) {
  std::string sender = url_host(url);
  std::vector<std::string> texts = url_path_items(url);
  std::string apikey = url_user(url);
  std::string secret = url_password(url);
  if (auto value = arg_decoded(burstsms_details, url, "key")) apikey = std::move(*value);
  if (auto value = arg_decoded(burstsms_details, url, "secret")) secret = std::move(*value);
  if (auto value = first_query_decoded(url, {"source", "from"})) sender = std::move(*value);
  const auto country = arg_decoded(burstsms_details, url, "country");
  const auto validity = arg_decoded(burstsms_details, url, "validity");
  BurstSms burst;
  burst.batch = arg_flag(burstsms_details, url, "batch");
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));

  // The "i" flag lets upper case letters through although the pattern lists only lower case ones.
  auto checked_key = regex_check(apikey, "^[a-z0-9]+$", "i");
  if (!checked_key)
    return std::unexpected(
        config_error(burstsms_details, "an invalid Burst SMS API Key was specified"));
  auto checked_secret = regex_check(secret, "^[a-z0-9]+$", "i");
  if (!checked_secret)
    return std::unexpected(
        config_error(burstsms_details, "an invalid Burst SMS API Secret was specified"));
  if (country) {
    // " AU " is trimmed and lowered to "au" and then found in the list. An unlisted country is an
    // error, while a missing one leaves the class's own value in place.
    burst.country = utf8::to_ascii_lower(trim_text(*country));
    if (std::find(std::begin(burstsms::kCountries), std::end(burstsms::kCountries),
                  burst.country) == std::end(burstsms::kCountries))
      return std::unexpected(
          config_error(burstsms_details, "an invalid Burst SMS country was specified"));
  }
  // The validity is checked, but the gateway takes none: nothing of it is kept.
  if (validity && !text_to_int(*validity))
    return std::unexpected(
        config_error(burstsms_details, "the Burst SMS Validity specified is invalid"));
  // The sender only has to be non-blank. It isn't held to a phone number format, so a name can
  // serve as well.
  auto checked_sender = non_blank(sender);
  if (!checked_sender)
    return std::unexpected(
        config_error(burstsms_details, "the Account Sender ID specified is invalid"));
  burst.apikey = std::move(*checked_key);
  burst.secret = std::move(*checked_secret);
  burst.source = std::move(*checked_sender);
  // No error is raised here if no usable number remains; the list is then simply empty.
  burst.targets = phone_target_digits(phone_targets(texts));
  return burst;
}

std::string BurstSms::debug() const {
  DebugStruct out("BurstSms");
  out.field("apikey", apikey)
      .field("secret", secret)
      .field("country", country)
      .field("source", source)
      .field("batch", batch)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// The key acts as the user name and the secret as the password of Basic authorisation, so neither
// appears among the form fields.
PlanStep BurstSms::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = burstsms::kShape;
  // This batch is the member flag; inside the builder below, the parameter of the same name hides
  // it and means the chunk of numbers. A batch size of 500 splits 1200 numbers into 500, 500 and
  // 200.
  shape.batch = batch ? 500 : 1;
  const GatewayCall call{std::string(kBurstSmsApiBase) + "/send-sms.json",
                         GatewayAuth::basic(apikey.expose(), secret),
                         {{"Accept", "application/json"}}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // The "to" value comes from the label rule, so that rule has to go on listing the numbers. A
    // counting rule, as the BulkSMS batches use for their labels, would put a count where the
    // recipients belong. The message text goes in directly, without a placeholder.
    payload.pairs = {{"countrycode", country},
                     {"message", message.body},
                     {"from", source},
                     {"to", batch_label(shape.label, batch)}};
    return payload;
  };
  return gateway_plan(burstsms_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
