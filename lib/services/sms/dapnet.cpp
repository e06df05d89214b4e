/*
 * Parses a dapnet URL into login, call signs, transmitter groups and an emergency flag, and sends
 * them as JSON paging calls. split_target_set serves both the to argument and the transmitter
 * groups, while call signs must also pass aprs_callsign_check before they are stored. Call signs
 * are divided into groups by gateway_plan, but each request repeats the full list of transmitter
 * groups and the same emergency flag.
 */
#include "services/sms/dapnet.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace dapnet {

constexpr std::string_view kSchemes[] = {"dapnet"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_callsign"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    kPasswordToken,
    {.key = "target_callsign",
     .name = "Target Callsign",
     .type = ArgType::String,
     .pattern = "^[a-z0-9]{2,5}(-[a-z0-9]{1,2})?$"},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kPriorities[] = {"0", "1"};
constexpr std::array<ArgSpec, 4> kParams = {{
    kBatchParam,
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
    {.key = "to", .name = "Target Callsign", .type = ArgType::String},
    {.key = "txgroups",
     .name = "Transmitter Groups",
     .type = ArgType::String,
     .default_value = "dl-all",
     .secret = true},
}};

// Only 201 is listed, so a plain 200 does not count as a delivered call.
constexpr std::uint16_t kAccepted[] = {201};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json,
                                 .label = {.separator = ","},
                                 .statuses = kAccepted,
                                 .no_target = NoTargetError::Config};

}  // namespace dapnet

constinit const ServiceDetails dapnet_details = {
    .id = "dapnet",
    .name = "Dapnet",
    .schemes = dapnet::kSchemes,
    .service_url = "https://hampager.de/",
    .constructor = construct_service<Dapnet, parse_dapnet_url>,
    .formats = dapnet::kFormats,
    .templates = dapnet::kTemplates,
    .tokens = dapnet::kTokens,
    .params = dapnet::kParams,
    .title_maxlen = 0,
    .body_maxlen = 80,
};

// Sorting must come first, because std::unique removes only neighbouring duplicates. "b,a,b" is
// cut into b, a, b, sorted to a, b, b and reduced to a, b.
std::vector<std::string> split_target_set(std::string_view text) {
  std::vector<std::string> pieces = split_plain(text);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

// A missing user or password refuses the URL, but call signs that fail the check are dropped
// without an error. The result can therefore hold no targets at all; the no_target setting of the
// shape covers that case when the plan is built.
Result<Dapnet> parse_dapnet_url(const ParsedUrl& url) {
  std::vector<std::optional<std::string>> texts;
  texts.emplace_back(url_host(url));
  for (auto& item : url_path_items(url)) texts.emplace_back(std::move(item));
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& piece : split_target_set(*to)) texts.emplace_back(std::move(piece));
  const auto priority = query_value_decoded(url, "priority");
  const auto txgroups = arg_raw(dapnet_details, url, "txgroups");
  Dapnet dapnet;
  dapnet.batch = arg_flag(dapnet_details, url, "batch");
  // Only the first character counts, in either case: "1", "e" and "Emergency" set the flag, while
  // "0", "normal" or an unknown word leave it off without an error.
  if (priority) {
    const std::string lowered = utf8::to_ascii_lower(*priority);
    dapnet.emergency = lowered.starts_with('e') || lowered.starts_with('1');
  }
  dapnet.user = url_user(url);
  const std::string password = url_password(url);
  if (dapnet.user.empty() || password.empty())
    return std::unexpected(
        NotifyError::config(dapnet_details.name, "a Dapnet user/pass was not provided"));
  dapnet.password = password;
  if (txgroups) dapnet.txgroups = split_target_set(*txgroups);
  // A txgroups text made up only of separators, such as ",", splits into nothing, so the default
  // group is filled in here and the list is never empty after parsing.
  if (dapnet.txgroups.empty())
    dapnet.txgroups.emplace_back(arg_default(dapnet_details, "txgroups"));
  // push_unique compares call signs after the SSID is gone, so two entries that differ only in
  // their SSID are paged once.
  for (const auto& text : split_target_items(texts))
    if (const auto sign = aprs_callsign_check(text)) push_unique(dapnet.targets, sign->callsign);
  return dapnet;
}

std::string Dapnet::debug() const {
  DebugStruct out("Dapnet");
  out.field("user", user)
      .field("password", password)
      .field("emergency", emergency)
      .raw("txgroups", debug_list(txgroups))
      .field("batch", batch)
      .raw("targets", debug_list(targets));
  return out.finish();
}

PlanStep Dapnet::build_plan(const PreparedMessage& message, const SendContext& context) const {
  GatewayShape shape = dapnet::kShape;
  // In batch mode 120 call signs make three calls, to 50, 50 and 20 of them.
  shape.batch = batch ? 50 : 1;
  const GatewayCall call{std::string(kDapnetApiBase) + "/calls",
                         GatewayAuth::basic(user, password),
                         {{"Content-Type", "application/json; charset=utf-8"}}};
  const auto build = [&](std::span<const std::string> batch) {
    GatewayPayload payload;
    // Both lists stay JSON arrays even when they hold a single name, because they are built from
    // vectors.
    payload.json = {{"callSignNames", std::vector<std::string>(batch.begin(), batch.end())},
                    {"emergency", emergency},
                    {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                    {"transmitterGroupNames", txgroups}};
    return payload;
  };
  return gateway_plan(dapnet_details, shape, call, targets, build, message, context);
}

}  // namespace tidewing::services
