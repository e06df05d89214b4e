#include "services/alert/pagerduty.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace pagerduty {

constexpr std::string_view kSchemes[] = {"pagerduty"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://www.pagerduty.com/";
constexpr std::string_view kTemplates[] = {
    "{schema}://{integrationkey}@{apikey}",
    "{schema}://{integrationkey}@{apikey}/{source}",
    "{schema}://{integrationkey}@{apikey}/{source}/{component}",
};
constexpr std::string_view kActions[] = {"trigger", "map", "resolve"};
constexpr std::string_view kRegions[] = {"us", "eu"};
constexpr std::string_view kSeverities[] = {"info", "warning", "critical", "error"};

constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "component",
     .name = "Component",
     .type = ArgType::String,
     .default_value = "Notification"},
    {.key = "integrationkey",
     .name = "Integration Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "source", .name = "Source", .type = ArgType::String},
};

constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "trigger",
     .values = kActions},
    {.key = "class", .name = "Class", .type = ArgType::String},
    {.key = "click", .name = "Click", .type = ArgType::String},
    {.key = "dedup", .name = "Deduplication Key", .type = ArgType::String},
    {.key = "details", .name = "Custom Details", .type = ArgType::String, .prefix = "+"},
    {.key = "group", .name = "Group", .type = ArgType::String},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    {.key = "severity", .name = "Severity", .type = ArgType::Choice, .values = kSeverities},
};

// Maps the action words to the enum. The words repeat those of kActions, so a new action needs an
// entry in both, plus a name in action_debug_name.
constexpr PrefixEntry<PagerDutyAction> kActionTable[] = {
    {"trigger", PagerDutyAction::Trigger},
    {"map", PagerDutyAction::Map},
    {"resolve", PagerDutyAction::Resolve},
};

// The statuses given to expect_status for both trigger and resolve requests.
constexpr std::uint16_t kAccepted[] = {200, 201, 202};
// Needs at least one non-space character, so an empty or blank value does not match.
constexpr std::string_view kToken = R"(\s*[^\s]+)";

// kNames is indexed by the enum value, so it must follow the order of PagerDutyAction; an
// enumerator added without a name would read past the end.
std::string_view action_debug_name(PagerDutyAction action) {
  constexpr std::string_view kNames[] = {"Trigger", "Map", "Resolve"};
  return kNames[static_cast<std::size_t>(action)];
}

// Used only when the URL sets no severity. Success falls under the default and gives "info", and
// "error" is never picked here, so it has to be requested in the URL.
std::string_view default_severity(NotifyType type) {
  switch (type) {
    case NotifyType::Warning:
      return "warning";
    case NotifyType::Failure:
      return "critical";
    default:
      return "info";
  }
}

// Shared by the severity and action lookups, so both words are matched by the same rule.
constexpr PrefixRule kValueStartsKey{.direction = PrefixDirection::ValueStartsKey};

}  // namespace pagerduty

constinit const ServiceDetails pagerduty_details = {
    .id = "pagerduty",
    .name = "Pager Duty",
    .schemes = pagerduty::kSchemes,
    .service_url = pagerduty::kHomePage,
    .constructor = construct_service<PagerDuty, parse_pagerduty_url>,
    .formats = pagerduty::kFormats,
    .templates = pagerduty::kTemplates,
    .tokens = pagerduty::kTokens,
    .params = pagerduty::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// The API key comes from the host and the integration key from the user part, unless a query
// argument gives them. The first invalid setting ends the parse with a config error.
Result<PagerDuty> parse_pagerduty_url(const ParsedUrl& url) {
  const std::string_view name = pagerduty_details.name;
  const auto fail = [&](std::string_view text) {
    return std::unexpected(NotifyError::config(name, std::string(text)));
  };
  PagerDuty pd;
  std::string apikey = query_value_decoded(url, "apikey").value_or(percent_decode(url.host));
  if (!regex_check(apikey, pagerduty::kToken, "i"))
    return fail("an invalid Pager Duty API Key was specified");
  std::string integration =
      query_value_decoded(url, "integrationkey").value_or(percent_decode(url.user.value_or("")));
  if (!regex_check(integration, pagerduty::kToken, "i"))
    return fail("an invalid Pager Duty Routing Key was specified");
  pd.apikey = std::move(apikey);
  pd.integration_key = std::move(integration);

  const auto items = split_items(url.fullpath.value_or(""));
  // Counts the path items used so far. An item is taken only for a value the query leaves out:
  // "/web/db" gives source "web" and component "db", but "/db" with source=web in the query gives
  // component "db".
  std::size_t next_item = 0;
  std::optional<std::string> source = query_value_decoded(url, "source");
  if (!source && next_item < items.size()) source = items[next_item++];
  std::optional<std::string> component = query_value_decoded(url, "component");
  if (!component && next_item < items.size()) component = items[next_item++];
  // An empty value skips the check and leaves the member alone, so source stays unset and
  // build_plan falls back to the app id.
  if (source && !source->empty()) {
    if (!regex_check(*source, pagerduty::kToken, "i"))
      return fail("an invalid Pager Duty Notification Source was specified");
    pd.source = std::move(source);
  }
  // Here an empty value keeps the default component, "Notification".
  if (component && !component->empty()) {
    if (!regex_check(*component, pagerduty::kToken, "i"))
      return fail("an invalid Pager Duty Notification Component was specified");
    pd.component = std::move(*component);
  }

  const std::string region =
      utf8::to_ascii_lower(trim_text(query_value(url, "region").value_or("us")));
  if (region != "us" && region != "eu") return fail("the PagerDuty region specified is invalid");
  pd.eu = region == "eu";

  // Left unset when absent, which lets build_plan choose by notification type. A word that is
  // given but not found is an error.
  if (const auto severity = query_value(url, "severity")) {
    const auto chosen = prefix_lookup_word(pagerduty::kSeverities, trim_text(*severity),
                                           pagerduty::kValueStartsKey);
    if (!chosen) return fail("the PagerDuty severity specified is invalid");
    pd.severity = std::string(*chosen);
  }

  const std::string action =
      utf8::to_ascii_lower(trim_text(arg_raw(pagerduty_details, url, "action").value_or("")));
  // An empty action keeps Trigger, while an unknown word is an error.
  if (!action.empty()) {
    const auto chosen =
        prefix_lookup<PagerDutyAction>(pagerduty::kActionTable, action, pagerduty::kValueStartsKey);
    if (!chosen) return fail("the PagerDuty action specified is invalid");
    pd.action = *chosen;
  }

  pd.details.assign(url.plus_pairs.begin(), url.plus_pairs.end());
  pd.group = query_value_decoded(url, "group");
  pd.class_id = query_value_decoded(url, "class");
  pd.click = query_value_decoded(url, "click");
  pd.include_image = arg_flag(pagerduty_details, url, "image");
  if (const auto dedup = query_value_decoded(url, "dedup")) {
    const std::string_view trimmed = trim_text(*dedup);
    // A blank key counts as none, so map and resolve still get a digest of the body. The copy is
    // needed because trimmed only views the local string.
    if (!trimmed.empty()) pd.dedup = std::string(trimmed);
  }
  return pd;
}

// Both keys are passed as Secret objects, without expose(). The action goes through raw() since
// its name is already finished text.
std::string PagerDuty::debug() const {
  DebugStruct out("PagerDuty");
  out.field("apikey", apikey)
      .field("integration_key", integration_key)
      .field("source", source)
      .field("component", component)
      .field("group", group)
      .field("class_id", class_id)
      .field("click", click)
      .raw("details", debug_pairs(details))
      .field("eu", eu)
      .field("severity", severity)
      .field("include_image", include_image)
      .raw("action", pagerduty::action_debug_name(action))
      .field("dedup", dedup);
  return out.finish();
}

PlanStep PagerDuty::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Map resolves on Success and triggers on the other types, whereas Resolve ignores the type
  // altogether.
  const bool resolve =
      action == PagerDutyAction::Resolve ||
      (action == PagerDutyAction::Map && message.notify_type == NotifyType::Success);
  std::optional<std::string> dedup_key = dedup;
  // Map needs the digest for its triggers too, or a later success would have no key in common with
  // them. The two bodies must therefore yield the same digest. Plain Trigger without a configured
  // key sends no "dedup_key".
  if (!dedup_key && action != PagerDutyAction::Trigger) dedup_key = first_line_digest(message.body);

  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post,
      fmt::format("{}/v2/enqueue", eu ? kPagerDutyEventsBaseEu : kPagerDutyEventsBase));
  request = set_header(std::move(request), "Content-Type", "application/json");
  request = set_header(std::move(request), "Authorization",
                       fmt::format("Token token={}", apikey.expose()));

  nlohmann::json body = nlohmann::json::object();
  body["routing_key"] = integration_key.expose();
  // Only Map and Resolve get here, so the digest step above has already run if no key was
  // configured. The message text is not sent, which is why this branch uses json_value_body
  // instead of json_body.
  if (resolve) {
    body["event_action"] = "resolve";
    body["dedup_key"] = dedup_key ? nlohmann::json(*dedup_key) : nlohmann::json(nullptr);
    request = json_value_body(std::move(request), body);
    return PlanStep::request(expect_status(std::move(request), pagerduty::kAccepted));
  }
  body["event_action"] = "trigger";
  body["client"] = context.asset.app_id;
  nlohmann::json payload = nlohmann::json::object();
  // Holds the place of the message body, which is handed to json_body separately at the end.
  payload["summary"] = std::string(BODY_TEXT_PLACEHOLDER);
  // A configured severity applies to every trigger, whatever the notification type; without one, a
  // Failure gives "critical".
  payload["severity"] =
      severity.value_or(std::string(pagerduty::default_severity(message.notify_type)));
  payload["source"] = source.value_or(context.asset.app_id);
  payload["component"] = component;
  if (group) payload["group"] = *group;
  if (class_id) payload["class"] = *class_id;
  if (!details.empty()) {
    nlohmann::json fields = nlohmann::json::object();
    // Assignment by key means that a repeated detail keeps its last value.
    for (const auto& [key, value] : details) fields[key] = value;
    payload["custom_details"] = std::move(fields);
  }
  body["payload"] = std::move(payload);
  if (dedup_key) body["dedup_key"] = *dedup_key;
  // The nested braces make an array holding one object with "href"; the brace levels decide that
  // shape.
  if (click) body["links"] = nlohmann::json::array({{{"href", *click}}});
  // Without an image URL for this notification type, "images" is left out and the event still goes
  // out.
  if (include_image)
    if (const auto image = asset_image_url(context.asset, message.notify_type, 2))
      body["images"] = nlohmann::json::array(
          {{{"src", *image}, {"alt", std::string(notify_type_name(message.notify_type))}}});
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), pagerduty::kAccepted));
}

}  // namespace tidewing::services
