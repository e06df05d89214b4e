#include "services/alert/splunk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace splunk {

constexpr std::string_view kSchemes[] = {"splunk", "victorops"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://www.splunk.com/en_us/products/on-call.html";
constexpr std::string_view kTemplates[] = {
    "{schema}://{routing_key}@{apikey}",
    "{schema}://{routing_key}@{apikey}/{entity_id}",
};
constexpr std::string_view kKeyPattern = "^[A-Z0-9_-]+$";
constexpr std::string_view kActions[] = {"map",      "info",    "acknowledgement", "warning",
                                         "recovery", "resolve", "critical"};
// The position of a key here is the slot it fills in Splunk::mapping, and build_plan reads that
// array by the numeric value of the notification type. The order must therefore match both the
// NotifyType enum and the defaults of mapping, where success, in slot 1, starts as RECOVERY.
constexpr std::string_view kMappingKeys[] = {"info", "success", "warning", "failure"};
constexpr std::string_view kMessageTypes[] = {"CRITICAL", "WARNING", "ACKNOWLEDGEMENT", "INFO",
                                              "RECOVERY"};
constexpr std::string_view kRouteAlias[] = {"route"};

constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
    {.key = "entity_id", .name = "Entity ID", .type = ArgType::String},
    {.key = "routing_key",
     .name = "Target Routing Key",
     .type = ArgType::String,
     .required = true,
     .pattern = kKeyPattern},
};

constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "map",
     .values = kActions},
    {.key = "apikey", .type = ArgType::String, .secret = true},
    {.key = "entity_id", .type = ArgType::String},
    {.key = "mapping", .name = "Action Mapping", .type = ArgType::String, .prefix = ":"},
    {.key = "routing_key", .type = ArgType::String, .aliases = kRouteAlias},
};

constexpr std::uint16_t kAccepted[] = {200};

std::string_view trim_entity(std::string_view text) {
  constexpr std::string_view kStrip = " \r\n\t\v/";
  // Strips blanks and slashes from both ends but keeps those inside: "/web/db/" has its first kept
  // character at 1 and its last at 6, so 6 characters remain, "web/db". Text made of nothing else
  // returns early, before npos could enter the arithmetic.
  const auto first = text.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kStrip) - first + 1);
}

const Regex& native_pattern() {
  static const Regex re =
      Regex::fixed(R"((?i)^https?://alert\.victorops\.com/integrations/generic/[0-9]+/alert/)"
                   R"((?P<apikey>[a-z0-9_-]+)/(?P<routing>[^/?]+)(?:/(?P<entity>[^?]*?))?/*)"
                   R"((?P<query>\?[^\n]*)?\n?$)");
  return re;
}

}  // namespace splunk

constinit const ServiceDetails splunk_details = {
    .id = "splunk",
    .name = "Splunk On-Call",
    .schemes = splunk::kSchemes,
    .service_url = splunk::kHomePage,
    .constructor = construct_service<Splunk, parse_splunk_url>,
    .formats = splunk::kFormats,
    .templates = splunk::kTemplates,
    .tokens = splunk::kTokens,
    .params = splunk::kParams,
    .native_url = parse_splunk_native_url,
    .title_maxlen = 60,
    .body_maxlen = 400,
};

std::optional<std::string> parse_splunk_native_url(std::string_view text) {
  const auto match = splunk::native_pattern().match_at(text);
  if (!match) return std::nullopt;
  return fmt::format("splunk://{}@{}/{}{}", *match->named("routing"), *match->named("apikey"),
                     match->named("entity").value_or(""), match->named("query").value_or(""));
}

Result<Splunk> parse_splunk_url(const ParsedUrl& url) {
  const std::string_view name = splunk_details.name;
  const std::string entity =
      query_value_decoded(url, "entity_id").value_or(percent_decode(url.fullpath.value_or("")));
  std::string apikey = query_value_decoded(url, "apikey").value_or(percent_decode(url.host));
  // The sources are tried in order: routing_key, its alias route, then the user part of the URL.
  std::string routing = query_value_decoded(url, "routing_key")
                            .or_else([&] { return query_value_decoded(url, "route"); })
                            .value_or(percent_decode(url.user.value_or("")));
  // One pattern serves both keys. It lists capitals, and the case-insensitive option admits
  // lower-case letters too. An empty key fails, since at least one character is required.
  static const Regex key_check =
      Regex::fixed(splunk::kKeyPattern, RegexOptions{.case_insensitive = true});
  if (!key_check.full_match(apikey))
    return std::unexpected(NotifyError::config(name, "the Splunk API Key specified is invalid"));
  if (!key_check.full_match(routing))
    return std::unexpected(
        NotifyError::config(name, "the Splunk Routing Key specified is invalid"));

  Splunk splunk;
  splunk.apikey = std::move(apikey);
  splunk.routing_key = std::move(routing);
  // The trimmed view points into the local entity string, so it is copied into the object. An
  // empty result leaves entity_id unset, which lets build_plan supply its default.
  if (const auto trimmed = splunk::trim_entity(entity); !trimmed.empty())
    splunk.entity_id = std::string(trimmed);

  if (const auto action = query_value(url, "action")) {
    // The lookup gives an index into kActions, and the full word is stored in place of what the
    // user typed. An abbreviation such as "crit" becomes "critical", the form build_plan compares
    // with.
    const auto chosen = first_word_starting_with(splunk::kActions, *action);
    if (!chosen)
      return std::unexpected(NotifyError::config(name, "the Splunk action specified is invalid"));
    splunk.action = std::string(splunk::kActions[*chosen]);
  }
  for (const auto& [key, value] : url.colon_pairs) {
    const auto type = first_word_starting_with(splunk::kMappingKeys, key);
    if (!type)
      return std::unexpected(
          NotifyError::config(name, "the Splunk mapping key specified is invalid"));
    // The value is raised to capitals first because kMessageTypes is written in capitals. A pair
    // of "warning" and "crit" therefore puts CRITICAL into slot 2, and types not named in the URL
    // keep their defaults.
    const auto message_type =
        first_word_starting_with(splunk::kMessageTypes, utf8::to_ascii_upper(value));
    if (!message_type)
      return std::unexpected(
          NotifyError::config(name, "the Splunk mapping value specified is invalid"));
    splunk.mapping[*type] = std::string(splunk::kMessageTypes[*message_type]);
  }
  return splunk;
}

std::string Splunk::debug() const {
  DebugStruct out("Splunk");
  std::string mapping_text = "[";
  for (std::size_t i = 0; i < mapping.size(); ++i)
    mapping_text += (i ? ", " : "") + debug_quote(mapping[i]);
  mapping_text += "]";
  out.field("apikey", apikey)
      .field("routing_key", routing_key)
      .field("entity_id", entity_id)
      .field("action", action)
      .raw("mapping", mapping_text);
  return out.finish();
}

PlanStep Splunk::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::string message_type;
  // Only "map" looks at the notification type; the other actions send the same message type for
  // every notification. An action read from a URL is one of kActions, which leaves just two words
  // for the final branch.
  if (action == "map")
    message_type = mapping[static_cast<std::size_t>(message.notify_type)];
  else if (action == "info")
    message_type = "INFO";
  else if (action == "warning")
    message_type = "WARNING";
  else if (action == "critical")
    message_type = "CRITICAL";
  else if (action == "acknowledgement")
    message_type = "ACKNOWLEDGEMENT";
  else
    message_type = "RECOVERY";  // recovery and resolve

  nlohmann::json body = nlohmann::json::object();
  body["message_type"] = message_type;
  // Without a configured entity, notifications with the same application ID and routing key share
  // one, for example "App/ops". A RECOVERY event thus names the same entity as the CRITICAL event
  // before it.
  body["entity_id"] = entity_id.value_or(fmt::format("{}/{}", context.asset.app_id, routing_key));
  body["entity_display_name"] = message.title.empty() ? context.asset.app_desc : message.title;
  body["monitoring_tool"] = context.asset.app_id;
  body["state_message"] = std::string(BODY_TEXT_PLACEHOLDER);

  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post,
                             fmt::format("https://{}/integrations/generic/20131114/alert/{}/{}",
                                         kSplunkAlertHost, apikey.expose(), routing_key));
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), splunk::kAccepted));
}

}  // namespace tidewing::services
