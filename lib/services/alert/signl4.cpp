#include "services/alert/signl4.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"

namespace tidewing::services {

namespace signl4 {

constexpr std::string_view kSchemes[] = {"signl4"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://www.signl4.com/";
constexpr std::string_view kTemplates[] = {"{schema}://{secret}"};
constexpr std::string_view kActions[] = {"trigger", "map", "acknowledge", "resolve"};
constexpr std::string_view kDedupAlias[] = {"dedup"};

constexpr ArgSpec kTokens[] = {
    {.key = "secret", .name = "Secret", .type = ArgType::String, .required = true, .secret = true},
};

constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "trigger",
     .values = kActions},
    {.key = "alerting_scenario", .name = "Alerting Scenario", .type = ArgType::String},
    {.key = "external_id", .name = "External ID", .type = ArgType::String, .aliases = kDedupAlias},
    {.key = "filtering", .name = "Filtering", .type = ArgType::Bool, .default_value = "no"},
    {.key = "location", .name = "Location", .type = ArgType::String},
    {.key = "service", .name = "Service", .type = ArgType::String},
    {.key = "status", .name = "Status", .type = ArgType::String},
};

constexpr PrefixEntry<Signl4Action> kActionTable[] = {
    {"trigger", Signl4Action::Trigger},
    {"map", Signl4Action::Map},
    {"acknowledge", Signl4Action::Acknowledge},
    {"resolve", Signl4Action::Resolve},
};

constexpr std::uint16_t kAccepted[] = {200, 201, 202};

// The action's numeric value is the index into kNames, so the names must keep the order of the
// Signl4Action enum: Acknowledge is 2 and picks the third name. A new enumerator needs its name
// here too, or the index runs past the array.
std::string_view action_debug_name(Signl4Action action) {
  constexpr std::string_view kNames[] = {"Trigger", "Map", "Acknowledge", "Resolve"};
  return kNames[static_cast<std::size_t>(action)];
}

}  // namespace signl4

constinit const ServiceDetails signl4_details = {
    .id = "signl4",
    .name = "SIGNL4",
    .schemes = signl4::kSchemes,
    .service_url = signl4::kHomePage,
    .constructor = construct_service<Signl4, parse_signl4_url>,
    .formats = signl4::kFormats,
    .templates = signl4::kTemplates,
    .tokens = signl4::kTokens,
    .params = signl4::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Signl4> parse_signl4_url(const ParsedUrl& url) {
  const std::string_view name = signl4_details.name;
  Signl4 signl4;
  // The query argument wins over the host part of the URL.
  std::string secret = query_value_decoded(url, "secret").value_or(percent_decode(url.host));
  if (!regex_check(secret, R"(\s*[^\s]+)", "i"))
    return std::unexpected(
        NotifyError::config(name, "an invalid SIGNL4 team or integration secret was specified"));
  signl4.secret = std::move(secret);

  const std::string action =
      utf8::to_ascii_lower(trim_text(arg_raw(signl4_details, url, "action").value_or("")));
  // An absent or blank action becomes "trigger" before the lookup. The given text may be just the
  // beginning of a table key, so "ack" selects Acknowledge; text that begins no key is an error,
  // not a fallback to the default.
  const auto chosen = prefix_lookup<Signl4Action>(
      signl4::kActionTable, action.empty() ? std::string_view("trigger") : std::string_view(action),
      PrefixRule{.direction = PrefixDirection::ValueStartsKey});
  if (!chosen)
    return std::unexpected(NotifyError::config(name, "the SIGNL4 action specified is invalid"));
  signl4.action = *chosen;

  signl4.service = query_value_decoded(url, "service");
  signl4.location = query_value_decoded(url, "location");
  signl4.alerting_scenario = query_value_decoded(url, "alerting_scenario");
  signl4.status = query_value_decoded(url, "status");
  signl4.filtering = text_to_bool(query_value(url, "filtering").value_or(""), false);
  signl4.external_id = query_value_decoded(url, "external_id");
  // The alias is consulted when external_id is absent, so with both in the URL external_id wins.
  if (!signl4.external_id) signl4.external_id = query_value_decoded(url, "dedup");
  return signl4;
}

std::string Signl4::debug() const {
  DebugStruct out("Signl4");
  out.field("secret", secret)
      .field("service", service)
      .field("location", location)
      .field("alerting_scenario", alerting_scenario)
      .field("filtering", filtering)
      .field("external_id", external_id)
      .field("status", status)
      .raw("action", signl4::action_debug_name(action));
  return out.finish();
}

PlanStep Signl4::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const bool success = message.notify_type == NotifyType::Success;
  // A status from the URL wins over a derived one. Otherwise resolve gives "resolved", acknowledge
  // gives "acknowledged", and map gives "resolved" for a success message. Map with any other type,
  // and trigger, leave the status out.
  std::optional<std::string> state = status;
  if (!state) {
    if (action == Signl4Action::Resolve || (action == Signl4Action::Map && success))
      state = "resolved";
    else if (action == Signl4Action::Acknowledge)
      state = "acknowledged";
  }
  std::optional<std::string> event_id = external_id;
  // The digest comes from the message itself, so a later message with the same title can refer to
  // the earlier event without a configured ID. A trigger gets no derived ID.
  if (!event_id && action != Signl4Action::Trigger) event_id = title_or_first_line_digest(message);

  nlohmann::json body = nlohmann::json::object();
  body["title"] = message.title.empty() ? context.asset.app_desc : message.title;
  // This marks the slot for the message text, which json_body receives separately as message.body.
  body["body"] = std::string(BODY_TEXT_PLACEHOLDER);
  body["X-S4-SourceSystem"] = context.asset.app_id;
  if (service) body["X-S4-Service"] = *service;
  if (alerting_scenario) body["X-S4-AlertingScenario"] = *alerting_scenario;
  if (location) body["X-S4-Location"] = *location;
  if (filtering) body["X-S4-Filtering"] = true;
  if (event_id) body["X-S4-ExternalID"] = *event_id;
  if (state) body["X-S4-Status"] = *state;

  OutgoingRequest request = new_request(
      HttpMethod::Post, fmt::format("{}/webhook/{}", kSignl4WebhookBase, secret.expose()));
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), signl4::kAccepted));
}

}  // namespace tidewing::services
