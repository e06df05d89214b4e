/*
 * Turns a URL into an SmsManager object and leaves the sending to the shared gateway_plan. The
 * parser collects target numbers, settles the key and checks the gateway name. build_plan then
 * supplies a request shape, the endpoint and a callback that makes the query pairs for one batch
 * of numbers.
 */
#include "services/sms/smsmanager.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace smsmanager {

constexpr std::string_view kSchemes[] = {"smsmgr", "smsmanager"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}@{targets}"};
constexpr std::array<ArgSpec, 3> kTokens = {{
    kApikeyToken,
    kTargetPhoneToken,
    kTargetsToken,
}};
constexpr std::string_view kGateways[] = {"high", "economy", "low", "direct"};
constexpr std::string_view kSenderAlias[] = {"sender"};
constexpr std::array<ArgSpec, 5> kParams = {{
    kBatchParam,
    {.key = "from",
     .name = "From Phone No",
     .type = ArgType::String,
     .aliases = kSenderAlias,
     .pattern = R"(^\+?[0-9\s)(+-]+$)"},
    {.key = "gateway",
     .name = "Gateway",
     .type = ArgType::Choice,
     .default_value = "high",
     .values = kGateways},
    kKeySetsApikey,
    kToTargetsParam,
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {.method = HttpMethod::Get,
                                 .body = GatewayShape::Body::Query,
                                 .statuses = kAccepted,
                                 .no_target = NoTargetError::Config};

}  // namespace smsmanager

constinit const ServiceDetails smsmanager_details = {
    .id = "smsmanager",
    .name = "SMS Manager",
    .schemes = smsmanager::kSchemes,
    .service_url = "https://smsmanager.cz/",
    .constructor = construct_service<SmsManager, parse_smsmanager_url>,
    .formats = smsmanager::kFormats,
    .templates = smsmanager::kTemplates,
    .tokens = smsmanager::kTokens,
    .params = smsmanager::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<SmsManager> parse_smsmanager_url(const ParsedUrl& url) {
  std::string apikey = url_user(url);
  // The host holds the first target and may itself list several numbers, so it is split like other
  // phone text. The named copy is needed because the span passed below points at it.
  const std::string host = url.host;
  std::vector<std::string> texts = split_phone_list(std::span<const std::string>(&host, 1), false);
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  const auto sender = first_query_decoded(url, {"from", "sender"});
  append_to_phone_list(texts, url, false);
  // A key in the query replaces the one from the user part, so this has to come before the blank
  // check.
  if (auto value = arg_decoded(smsmanager_details, url, "key")) apikey = std::move(*value);
  SmsManager manager;
  manager.batch = arg_flag(smsmanager_details, url, "batch");
  // Lowering the case first lets "Economy" match the table. The lookup compares whole names, so a
  // shortened "eco" is refused.
  manager.gateway = utf8::to_ascii_lower(arg_text(smsmanager_details, url, "gateway"));
  auto checked_key = non_blank(apikey);
  if (!checked_key)
    return std::unexpected(config_error(smsmanager_details, "an invalid API Key was specified"));
  if (std::find(std::begin(smsmanager::kGateways), std::end(smsmanager::kGateways),
                manager.gateway) == std::end(smsmanager::kGateways))
    return std::unexpected(config_error(smsmanager_details, "the Gateway specified is invalid"));
  // A long sender is cut, not refused: "Tidewing Alerts" becomes "Tidewing Al". The cut counts
  // characters, so it does not split a multi-byte one.
  if (sender) manager.sender = std::string(utf8::prefix(*sender, 11));
  manager.apikey = std::move(*checked_key);
  // The views point into texts, which must not change while they are in use.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  manager.targets = dialable_digits(split_phone_text(views, false), 9);
  return manager;
}

std::string SmsManager::debug() const {
  DebugStruct out("SmsManager");
  out.field("apikey", apikey)
      .field("gateway", gateway)
      .field("batch", batch)
      .field("sender", sender)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep SmsManager::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The constant shape is copied because the batch size and label depend on this object. A batched
  // step is labelled by count, as a list of up to 4000 numbers would make an unwieldy label.
  GatewayShape shape = smsmanager::kShape;
  shape.batch = batch ? 4000 : 1;
  if (batch) shape.label = {.kind = LabelRule::Kind::Count};
  const GatewayCall call{std::string(kSmsManagerApiBase) + "/Send", GatewayAuth::none(), {}};
  const LabelRule joined{.separator = ";"};
  // Inside the callback "batch" is the span of numbers and hides the member flag. The callback
  // captures by reference, so it must not run after build_plan has returned.
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    payload.pairs = {{"apikey", apikey.expose()},
                     {"gateway", gateway},
                     {"number", batch_label(joined, batch)},
                     {"message", message.body}};
    // The parser does not refuse an empty sender, so it is left out of the query here.
    if (sender && !sender->empty()) payload.pairs.emplace_back("sender", *sender);
    return payload;
  };
  return gateway_plan(smsmanager_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
