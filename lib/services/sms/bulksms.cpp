#include "services/sms/bulksms.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace bulksms {

constexpr std::string_view kSchemes[] = {"bulksms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token_id}:{token_secret}@{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_group", "target_phone"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "target_group",
     .name = "Target Group",
     .type = ArgType::String,
     .pattern = "^[A-Z0-9 _-]+$",
     .prefix = "@"},
    kTargetPhoneToken,
    targets_arg(kTargetGroup, true),
    {.key = "token_id", .name = "Token", .type = ArgType::String, .required = true},
    {.key = "token_secret",
     .name = "Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
// Upper case matters here: the parser converts the given route to upper case and then looks for an
// exact match.
constexpr std::string_view kRoutes[] = {"ECONOMY", "STANDARD", "PREMIUM"};
constexpr std::array<ArgSpec, 5> kParams = {{
    kBatchParam,
    kFromPhoneParam,
    {.key = "route",
     .name = "Route Group",
     .type = ArgType::Choice,
     .default_value = "STANDARD",
     .values = kRoutes},
    kToTargetsParam,
    {.key = "unicode", .name = "Unicode Characters", .type = ArgType::Bool, .default_value = "yes"},
}};

constexpr std::uint16_t kAccepted[] = {201, 200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

// The optional "@" lies outside the capture, so "@ops" and "ops" both yield "ops". The pattern
// spans the whole text apart from one trailing newline, and is built once, on the first call.
const Regex& bulksms_group_regex() {
  static const Regex pattern = Regex::fixed(R"((?i)^@?([A-Z0-9_-]+)\n?\z)");
  return pattern;
}

// The empty check is needed because all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace bulksms

constinit const ServiceDetails bulksms_details = {
    .id = "bulksms",
    .name = "BulkSMS",
    .schemes = bulksms::kSchemes,
    .service_url = "https://bulksms.com/",
    .constructor = construct_service<BulkSms, parse_bulksms_url>,
    .formats = bulksms::kFormats,
    .templates = bulksms::kTemplates,
    .tokens = bulksms::kTokens,
    .params = bulksms::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

// Fails on a bad sender number or an unknown route, but not on unusable recipients or missing
// credentials, which are left for build_plan to report.
Result<BulkSms> parse_bulksms_url(const ParsedUrl& url) {
  std::vector<std::string> texts;
  texts.push_back(url_host(url));
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  const auto from = arg_decoded(bulksms_details, url, "from");
  BulkSms bulksms;
  bulksms.unicode = arg_flag_or_false(bulksms_details, url, "unicode");
  bulksms.batch = arg_flag_or_false(bulksms_details, url, "batch");
  const auto route = arg_decoded(bulksms_details, url, "route");
  if (from) {
    const auto number = phone_number_check(*from, 10);
    if (!number)
      return std::unexpected(
          config_error(bulksms_details, "the Account (From) Phone # specified is invalid"));
    bulksms.source = "+" + number->number;
  }
  // "premium" becomes "PREMIUM" and is found, but a shortened word such as "prem" is refused. A
  // missing route means "STANDARD".
  bulksms.route = route ? utf8::to_ascii_upper(*route) : "STANDARD";
  if (std::find(std::begin(bulksms::kRoutes), std::end(bulksms::kRoutes), bulksms.route) ==
      std::end(bulksms::kRoutes))
    return std::unexpected(config_error(bulksms_details, "the route specified is invalid"));
  // A text written with "@" names a group, whatever it holds: the phone-list splitting would
  // otherwise read "@12345" as the number 12345 and drop it as too short.
  std::vector<std::string_view> views;
  for (const auto& text : texts) {
    if (text.starts_with('@')) {
      // A name with characters outside the pattern, such as "@ops team" with its space, is skipped
      // without an error.
      if (const auto group = bulksms::bulksms_group_regex().match_at(text))
        bulksms.groups.emplace_back(group->group(1));
      continue;
    }
    views.push_back(text);
  }
  // The number check comes first, and only what fails it can be a group. Digits that fail the
  // check are dropped rather than taken for a group name, so a mistyped number doesn't become a
  // group, while "ops" does.
  for (const auto& text : split_phone_text(views, false)) {
    if (const auto number = phone_number_check(text, 10)) {
      bulksms.targets.push_back("+" + number->number);
    } else if (const auto group = bulksms::bulksms_group_regex().match_at(text)) {
      if (!bulksms::all_digits(text)) bulksms.groups.emplace_back(group->group(1));
    }
  }
  // An absent or empty part leaves the optional unset, which is what build_plan tests before it
  // makes a request.
  if (url.user && !url.user->empty()) bulksms.user = url_user(url);
  if (url.password && !url.password->empty()) bulksms.password = Secret(url_password(url));
  return bulksms;
}

std::string BulkSms::debug() const {
  DebugStruct out("BulkSms");
  // The password is shown as a fixed mask, so the output tells whether one is set but not what it
  // is.
  out.field("user", user)
      .raw("password", password ? "Some(\"***\")" : "None")
      .field("source", source)
      .field("route", route)
      .field("unicode", unicode)
      .field("batch", batch)
      .raw("targets", debug_list(targets))
      .raw("groups", debug_list(groups));
  return out.finish();
}

// Credentials are checked before recipients, so a service lacking both reports the login error.
// Having either a number or a group is enough to go on.
PlanStep BulkSms::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (!user || !password)
    return PlanStep::failed(
        NotifyError::invalid_message("there were no valid login credentials provided"));
  if (targets.empty() && groups.empty())
    return PlanStep::failed(NotifyError::invalid_message("there are no BulkSMS targets to notify"));
  const GatewayCall call{
      std::string(kBulkSmsApiBase) + "/v1/messages", GatewayAuth::basic(*user, *password), {}};
  // The body holds a placeholder, not the message text; the message itself is passed to
  // gateway_request along with the payload.
  nlohmann::json base = {{"body", std::string(BODY_TEXT_PLACEHOLDER)},
                         {"deliveryReports", "ERRORS"},
                         {"encoding", unicode ? "UNICODE" : "TEXT"},
                         {"routingGroup", route}};
  // Without a sender number the "from" member is left out altogether instead of being sent empty.
  if (source) base["from"] = *source;
  std::vector<PlanStep> steps;
  // Works on a fresh copy of base each time, so the recipient of one request can't end up in the
  // next. It captures local variables by reference and is only usable inside this call.
  const auto add = [&](std::string label, nlohmann::json to) {
    GatewayPayload payload;
    payload.json = base;
    payload.json["to"] = std::move(to);
    steps.push_back(labelled_request_step(
        gateway_step(bulksms::kShape,
                     gateway_request(bulksms::kShape, call, std::move(payload), message, context)),
        std::move(label)));
  };
  const LabelRule count{.kind = LabelRule::Kind::Count};
  // In batch mode 9000 numbers give chunks of 4000, 4000 and 1000, and "to" is an array even for a
  // chunk of one. Otherwise "to" is a plain string that also serves as the label.
  for (const auto chunk : target_batches(targets, batch ? 4000 : 1)) {
    if (batch)
      add(batch_label(count, chunk),
          nlohmann::json(std::vector<std::string>(chunk.begin(), chunk.end())));
    else
      add(chunk.front(), chunk.front());
  }
  // Groups come after the numbers and ignore the batch flag. The nested braces build a JSON object
  // with the members name and type, not an array.
  for (const auto& group : groups) add(group, {{"name", group}, {"type", "GROUP"}});
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
