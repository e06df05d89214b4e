#include "services/sms/bulkvs.hpp"

#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace bulkvs {

constexpr std::string_view kSchemes[] = {"bulkvs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{from_phone}/{targets}",
    "{schema}://{user}:{password}@{from_phone}",
};
constexpr std::array<ArgSpec, 5> kTokens = {{
    kFromPhoneToken,
    kPasswordToken,
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    kBatchParam,
    kFromPhoneParam,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace bulkvs

constinit const ServiceDetails bulkvs_details = {
    .id = "bulkvs",
    .name = "BulkVS",
    .schemes = bulkvs::kSchemes,
    .service_url = "https://www.bulkvs.com/",
    .constructor = construct_service<BulkVs, parse_bulkvs_url>,
    .formats = bulkvs::kFormats,
    .templates = bulkvs::kTemplates,
    .tokens = bulkvs::kTokens,
    .params = bulkvs::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

// The host is the sender unless the from argument names one; then the host is read as a recipient,
// ahead of the path items and the numbers from to_targets.
Result<BulkVs> parse_bulkvs_url(const ParsedUrl& url) {
  std::string sender;
  std::vector<std::string> texts;
  if (auto from = arg_decoded(bulkvs_details, url, "from")) {
    sender = std::move(*from);
    // An empty host must add nothing, as the later test for an empty list decides whether the
    // message goes to the sender.
    if (!url.host.empty()) {
      const std::string host = url.host;
      texts = split_phone_list(std::span<const std::string>(&host, 1), false);
    }
  } else {
    sender = url_host(url);
  }
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  BulkVs bulkvs;
  bulkvs.batch = arg_flag_or_false(bulkvs_details, url, "batch");
  bulkvs.user = url_user(url);
  const std::string password = url_password(url);
  // Both parts are required here, so a service without credentials is never created.
  if (bulkvs.user.empty() || password.empty())
    return std::unexpected(config_error(bulkvs_details, "a BulkVS user/pass was not provided"));
  bulkvs.password = password;
  const auto number = phone_number_check(sender, 10);
  if (!number)
    return std::unexpected(
        config_error(bulkvs_details, "the Account (From) Phone # specified is invalid"));
  bulkvs.source = number->number;
  // With no recipient texts the message goes to the sender's own number. Texts that are present
  // but hold no valid number don't trigger this, so they can't redirect the message to the sender.
  if (texts.empty())
    bulkvs.targets.push_back(bulkvs.source);
  else
    bulkvs.targets = valid_phone_digits(texts, 10);
  return bulkvs;
}

std::string BulkVs::debug() const {
  DebugStruct out("BulkVs");
  out.field("user", user)
      .field("password", password)
      .field("source", source)
      .field("batch", batch)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep BulkVs::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The shared shape is constant, so a local copy takes the settings that depend on the batch
  // flag. Outside batch mode its default label rule stays in place.
  GatewayShape shape = bulkvs::kShape;
  shape.batch = batch ? 4000 : 1;
  if (batch) shape.label = {.kind = LabelRule::Kind::Count};
  const GatewayCall call{std::string(kBulkVsApiBase) + "/api/v1.0/messageSend",
                         GatewayAuth::basic(user, password),
                         {{"Accept", "application/json"}}};
  // Makes the payload for one chunk. "To" is an array in batch mode, even for a single number, and
  // a plain string otherwise; front() relies on the chunk not being empty.
  const auto build = [&](std::span<const std::string> chunk) {
    GatewayPayload payload;
    payload.json = {{"From", source}, {"Message", std::string(BODY_TEXT_PLACEHOLDER)}};
    if (batch)
      payload.json["To"] = std::vector<std::string>(chunk.begin(), chunk.end());
    else
      payload.json["To"] = chunk.front();
    return payload;
  };
  return gateway_plan(bulkvs_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
