/*
 * Sends one JSON event per integration key to a single endpoint built from the URL.
 * parse_goalert_url sorts the path items into keys and endpoint path, adds keys from the query,
 * and settles the action, the deduplication key and the metadata. goalert_key decides what counts
 * as a key, both when the path is sorted and when the collected candidates are filtered. Bad keys
 * are dropped with a warning, so parsing can succeed with no targets; build_plan is where that
 * becomes an error. Otherwise it builds one payload and reuses it for every key, each with its own
 * bearer token.
 */
#include "services/alert/goalert.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "core/text_filters.hpp"
#include "core/url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace goalert {

constexpr std::string_view kLogTarget = "tidewing::services::goalert";
constexpr std::string_view kSchemes[] = {"goalert", "goalerts"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kHomePage = "https://goalert.me/";
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{targets}",
    "{schema}://{host}:{port}/{targets}",
    "{schema}://{host}{path}{targets}",
    "{schema}://{host}:{port}{path}{targets}",
};
constexpr std::string_view kActions[] = {"map", "trigger", "close"};

constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "path", .name = "Path", .type = ArgType::String, .default_value = "/"},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "targets",
     .name = "Integration Keys",
     .type = ArgType::List,
     .required = true,
     .secret = true,
     .delim = "/"},
};

constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "map",
     .values = kActions},
    {.key = "dedup", .name = "Deduplication Key", .type = ArgType::String},
    {.key = "meta", .name = "Metadata", .type = ArgType::String, .prefix = "+"},
    {.key = "to", .type = ArgType::String},
    {.key = "token", .type = ArgType::String},
};

// Holds the same three words as kActions, which feeds the parameter description while this table
// drives parsing; a new action has to go into both.
constexpr PrefixEntry<GoAlertAction> kActionTable[] = {
    {"map", GoAlertAction::Map},
    {"trigger", GoAlertAction::Trigger},
    {"close", GoAlertAction::Close},
};

constexpr std::uint16_t kAccepted[] = {200, 201, 202, 204};
constexpr std::size_t kSummaryChars = 1024;

// The enum value is the index, so kNames must follow the declaration order of GoAlertAction: Close
// is 2 and picks the third name.
std::string_view action_debug_name(GoAlertAction action) {
  constexpr std::string_view kNames[] = {"Map", "Trigger", "Close"};
  return kNames[static_cast<std::size_t>(action)];
}

}  // namespace goalert

constinit const ServiceDetails goalert_details = {
    .id = "goalert",
    .name = "GoAlert",
    .schemes = goalert::kSchemes,
    .service_url = goalert::kHomePage,
    .constructor = construct_service<GoAlert, parse_goalert_url>,
    .formats = goalert::kFormats,
    .templates = goalert::kTemplates,
    .tokens = goalert::kTokens,
    .params = goalert::kParams,
    .title_maxlen = 1024,
    .body_maxlen = 6144,
};

// Accepts hex digits grouped 8-4-4-4-12 in either case, with white space around them, and nothing
// else in the text. Returns the captured group without that space and in lower case. The regex is
// static, so it is built once, on the first call.
std::optional<std::string> goalert_key(std::string_view text) {
  static const Regex re =
      Regex::fixed(R"((?i)^\s*([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\s*$)");
  const auto match = re.match_at(text);
  if (!match) return std::nullopt;
  return utf8::to_ascii_lower(match->group(1));
}

Result<GoAlert> parse_goalert_url(const ParsedUrl& url) {
  const std::string_view name = goalert_details.name;
  if (auto checked = host_port_check(url, name); !checked)
    return std::unexpected(std::move(checked.error()));
  GoAlert goalert;

  std::vector<std::string> candidates;
  std::vector<std::string> path_parts;
  // A path item shaped like a key is a target and any other is part of the endpoint path, wherever
  // it stands: "/alerts/KEY/v1" gives one candidate and the path parts "alerts" and "v1", in that
  // order.
  for (auto& item : split_items(url.fullpath.value_or(""))) {
    if (goalert_key(item))
      candidates.push_back(std::move(item));
    else
      path_parts.push_back(std::move(item));
  }
  // Values from the query join the candidates unchecked, so a malformed one is dropped with a
  // warning below instead of turning into a path part.
  for (const std::string_view key : {"to", "token"})
    if (auto value = query_value_decoded(url, key))
      for (auto& item : split_plain(*value)) candidates.push_back(std::move(item));

  const std::string action =
      utf8::to_ascii_lower(trim_text(arg_raw(goalert_details, url, "action").value_or("")));
  // A missing or blank action means Map. Text that prefix_lookup cannot match to the table fails
  // the whole URL, unlike a bad key, which is skipped.
  if (action.empty()) {
    goalert.action = GoAlertAction::Map;
  } else if (const auto chosen = prefix_lookup<GoAlertAction>(
                 goalert::kActionTable, action,
                 PrefixRule{.direction = PrefixDirection::ValueStartsKey})) {
    goalert.action = *chosen;
  } else {
    return std::unexpected(NotifyError::config(name, "the GoAlert action specified is invalid"));
  }

  // A blank value leaves dedup unset, which keeps the field out of the payload altogether.
  if (const auto dedup = query_value_decoded(url, "dedup")) {
    const std::string_view trimmed = trim_text(*dedup);
    if (!trimmed.empty()) goalert.dedup = std::string(trimmed);
  }
  goalert.meta.assign(url.plus_pairs.begin(), url.plus_pairs.end());

  for (const auto& candidate : candidates) {
    if (auto key = goalert_key(candidate)) {
      goalert.targets.push_back(std::move(*key));
    } else {
      constexpr std::string_view kWarning = "GoAlert: ignoring an invalid integration key";
      log::warn(goalert::kLogTarget, "{}", kWarning);
      warning_push(std::string(kWarning));
    }
  }

  std::string endpoint =
      fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  // Port 0 is treated like no port and left out of the endpoint.
  if (url.port && *url.port != 0) endpoint += fmt::format(":{}", *url.port);
  endpoint += '/';
  if (!path_parts.empty()) {
    std::string joined;
    for (const auto& part : path_parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    endpoint += percent_encode(joined, "/:@!$&'()*+=") + "/";
  }
  endpoint += "api/v2/generic/incoming";
  goalert.url = std::move(endpoint);
  return goalert;
}

// Only the number of targets is passed on, so the keys themselves do not reach the output.
std::string GoAlert::debug() const {
  DebugStruct out("GoAlert");
  out.field("url", url)
      .raw("action", goalert::action_debug_name(action))
      .field("dedup", dedup)
      .raw("meta", debug_pairs(meta))
      .raw("targets", debug_secret_list(targets.size()));
  return out.finish();
}

PlanStep GoAlert::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::service("there are no GoAlert integration keys to notify"));
  // Map closes on Success and leaves "action" out for the other types. Trigger leaves it out even
  // for Success, and Close sends "close" for every type.
  const bool close = action == GoAlertAction::Close ||
                     (action == GoAlertAction::Map && message.notify_type == NotifyType::Success);
  std::string summary;
  if (!message.title.empty()) {
    summary = message.title;
  } else {
    // Without a title the start of the body serves as summary, cut with the same figure, 1024, as
    // title_maxlen. The details field still stands for the whole body.
    const std::string body =
        message.input_format_unset ? message.body : unescape_punctuation(message.body);
    summary = std::string(utf8::prefix(body, goalert::kSummaryChars));
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["summary"] = std::move(summary);
  payload["details"] = std::string(BODY_TEXT_PLACEHOLDER);
  if (close) payload["action"] = "close";
  if (dedup) payload["dedup"] = *dedup;
  if (!meta.empty()) {
    nlohmann::json fields = nlohmann::json::object();
    // Assigning by key means that when a name occurs twice in meta, the later value replaces the
    // earlier one.
    for (const auto& [key, value] : meta) fields[key] = value;
    payload["meta"] = std::move(fields);
  }

  std::vector<PlanStep> steps;
  // The payload is passed without a move because each round needs it again. Repeated keys are not
  // merged, so a key listed twice gets two requests.
  for (const auto& key : targets) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = bearer_auth(std::move(request), key);
    request = json_body(std::move(request), payload, message.body);
    // The label shows just the first and last character of the key, as in "1...f". front() and
    // back() need a non-empty string, which holds for keys that came through goalert_key; code
    // filling targets another way must keep to it.
    steps.push_back(labelled_request_step(expect_status(std::move(request), goalert::kAccepted),
                                          fmt::format("{}...{}", key.front(), key.back())));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
