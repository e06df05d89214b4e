#include "services/sms/sinch.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace sinch {

constexpr std::string_view kSchemes[] = {"sinch"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{service_plan_id}:{api_token}@{from_phone}",
    "{schema}://{service_plan_id}:{api_token}@{from_phone}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"short_code", "target_phone"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    {.key = "api_token",
     .name = "Auth Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-f0-9]+$"},
    kFromPhoneToken,
    {.key = "service_plan_id",
     .name = "Account SID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-f0-9]+$"},
    {.key = "short_code",
     .name = "Target Short Code",
     .type = ArgType::String,
     .pattern = "^[0-9]{5,6}$"},
    kTargetPhoneToken,
    targets_arg(kTargetGroup),
}};
constexpr std::string_view kSetsSpi[] = {"service_plan_id"};
constexpr std::string_view kSetsToken[] = {"api_token"};
constexpr std::array<ArgSpec, 5> kParams = {{
    kFromSetsFromPhoneWithSource,
    {.key = "region",
     .name = "Region",
     .type = ArgType::String,
     .default_value = "us",
     .pattern = "^[a-z]{2}$"},
    {.key = "spi", .type = ArgType::String, .sets = kSetsSpi},
    kToTargetsParam,
    {.key = "token", .type = ArgType::String, .sets = kSetsToken},
}};

constexpr std::uint16_t kAccepted[] = {201, 200};
// `batch` is left at 1, so the "to" array of a request holds a single number, although the
// callback would take a longer batch as it is.
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace sinch

constinit const ServiceDetails sinch_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "sinch",
    .name = "Sinch",
    .schemes = sinch::kSchemes,
    .service_url = "https://www.sinch.com/",
    .constructor = construct_service<Sinch, parse_sinch_url>,
    .formats = sinch::kFormats,
    .templates = sinch::kTemplates,
    .tokens = sinch::kTokens,
    .params = sinch::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Sinch> parse_sinch_url(const ParsedUrl& url) {
  std::vector<std::string> texts = url_path_items(url);
  std::string sender = url_host(url);
  std::string spi = url_user(url);
  std::string token = url_password(url);
  // The overrides come before the checks, so the value that is checked is the one that will be
  // used.
  if (auto value = arg_decoded(sinch_details, url, "token")) token = std::move(*value);
  if (auto value = arg_decoded(sinch_details, url, "spi")) spi = std::move(*value);
  // `source` is asked before `from`; if either has a value, the number in the host part is
  // ignored.
  if (auto value = first_query_decoded(url, {"source", "from"})) sender = std::move(*value);
  const auto region = arg_decoded(sinch_details, url, "region");
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));

  // The "i" flag makes the match ignore case, so "AB12" passes although the pattern lists
  // lower-case letters.
  auto checked_spi = regex_check(spi, "^[a-f0-9]+$", "i");
  if (!checked_spi)
    return std::unexpected(
        config_error(sinch_details, "an invalid Sinch Account SID was specified"));
  auto checked_token = regex_check(token, "^[a-f0-9]+$", "i");
  if (!checked_token)
    return std::unexpected(
        config_error(sinch_details, "an invalid Sinch Authentication Token was specified"));
  Sinch sinch;
  // Lower-cased before the comparison, so "EU" is accepted as "eu"; without the argument the field
  // keeps its default "us". The region becomes the start of the request host, so a value other
  // than these two must not get past the next test.
  if (region) sinch.region = utf8::to_ascii_lower(*region);
  if (sinch.region != "us" && sinch.region != "eu")
    return std::unexpected(config_error(sinch_details, "the region specified is invalid"));
  // The minimum of 5 lets short codes through; the digit count below then sorts them from full
  // numbers.
  const auto number = phone_number_check(sender, 5);
  if (!number)
    return std::unexpected(config_error(
        sinch_details, "the Account (From) Phone # or Short-code specified is invalid"));
  const std::size_t digits = number->number.size();
  // Five or six digits are a short code and stay bare: "12345". Eleven or more are a full number
  // and get a "+": "15551234567" becomes "+15551234567". Seven to ten digits fit neither form, so
  // "5551234567" is refused.
  if (digits <= 6)
    sinch.source = number->number;
  else if (digits >= 11)
    sinch.source = "+" + number->number;
  else
    return std::unexpected(
        config_error(sinch_details, "the Account (From) Phone # specified is invalid"));
  sinch.service_plan_id = std::move(*checked_spi);
  sinch.api_token = std::move(*checked_token);
  // An empty result is no error at this point, because build_plan may fall back to the sender.
  for (auto& digits_text : phone_target_digits(phone_targets(texts)))
    sinch.targets.push_back("+" + digits_text);
  return sinch;
}

std::string Sinch::debug() const {
  DebugStruct out("Sinch");
  out.field("service_plan_id", service_plan_id)
      .field("api_token", api_token)
      .field("region", region)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Sinch::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::span<const std::string> numbers = targets;
  // A short code cannot receive its own message.
  if (numbers.empty() && !source.starts_with('+'))
    return no_valid_targets_step(sinch_details, NoTargetError::InvalidMessage);
  // With no targets the message goes to the sender's own number. The span points at the member
  // `source` and copies nothing, which holds because gateway_plan has finished with it before this
  // method returns.
  if (numbers.empty()) numbers = std::span<const std::string>(&source, 1);
  // service_plan_id has passed the hexadecimal pattern in parse_sinch_url, so it holds no
  // character that would need encoding in the path.
  const GatewayCall call{fmt::format("https://{}{}/xms/v1/{}/batches", region, kSinchApiDomain,
                                     service_plan_id.expose()),
                         GatewayAuth::bearer(api_token),
                         {}};
  // "to" is built as a vector so that it is a JSON array even for one number: ["+15551234567"].
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.json = {{"body", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"from", source},
                    {"to", std::vector<std::string>(batch.begin(), batch.end())}};
    return payload;
  };
  return gateway_plan(sinch_details, sinch::kShape, call, numbers, build, message, context);
}

}  // namespace tidewing::services
