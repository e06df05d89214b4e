#include "services/alert/jira.hpp"

#include <fmt/format.h>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "services/common/alerts.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace jira {

constexpr std::string_view kSchemes[] = {"jira", "opsgenie"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://www.atlassian.com/software/jira/service-management";
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}",
    "{schema}://{user}@{apikey}",
    "{schema}://{apikey}/{targets}",
    "{schema}://{user}@{apikey}/{targets}",
};
constexpr std::string_view kActions[] = {"map", "new", "close", "delete", "acknowledge", "note"};
// "map" is left out because build_plan looks up the mapping only once, so a result of "map" would
// go out as the action itself.
constexpr std::string_view kMappingActions[] = {"new", "close", "delete", "acknowledge", "note"};
// The order matters: the parser uses the position here as the index into Jira::mapping, and
// build_plan indexes that array with the NotifyType value.
constexpr std::string_view kTypeNames[] = {"info", "success", "warning", "failure"};
constexpr std::string_view kPriorities[] = {"1", "2", "3", "4", "5"};
constexpr std::string_view kRegions[] = {"us", "eu"};
constexpr std::string_view kTargetGroup[] = {"target_escalation", "target_schedule", "target_team",
                                             "target_user"};

// The target prefixes must stay the same as the characters responder() switches on.
constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "target_escalation",
     .name = "Target Escalation",
     .type = ArgType::String,
     .prefix = "^"},
    {.key = "target_schedule", .name = "Target Schedule", .type = ArgType::String, .prefix = "*"},
    {.key = "target_team", .name = "Target Team", .type = ArgType::String, .prefix = "#"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup),
    {.key = "user", .name = "Username", .type = ArgType::String},
};

// The parser does not read these defaults; it relies on the member initialisers of Jira and its
// own fallbacks, so a default has to be changed in both places.
constexpr ArgSpec kParams[] = {
    {.key = "action",
     .name = "Action",
     .type = ArgType::Choice,
     .default_value = "map",
     .values = kActions},
    {.key = "alias", .name = "Alias", .type = ArgType::String},
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    {.key = "details", .name = "Details", .type = ArgType::String, .prefix = "+"},
    {.key = "entity", .name = "Entity", .type = ArgType::String},
    {.key = "mapping", .name = "Action Mapping", .type = ArgType::String, .prefix = ":"},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "3",
     .values = kPriorities},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    {.key = "tags", .name = "Tags", .type = ArgType::String},
    {.key = "to", .type = ArgType::String},
};

struct PriorityWord {
  std::string_view prefix;
  std::uint8_t priority;
};
// Tried in order as prefixes of the lowercased text. No entry begins with another one now; a
// longer word that does must go before the shorter one.
constexpr PriorityWord kPriorityWords[] = {
    {"l", 1}, {"m", 2}, {"n", 3},  {"h", 4},  {"e", 5},  {"1", 1},  {"2", 2},  {"3", 3},
    {"4", 4}, {"5", 5}, {"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"p5", 5},
};

// The limit for the "message" field, dots included. It is tighter than title_maxlen, so build_plan
// may still have to cut a title.
constexpr std::size_t kMessageChars = 130;

// The first character picks the type, and text without a known prefix is a user: "#ops" gives type
// "team" with name "ops", and "oncall" gives type "user" with username "oncall".
std::optional<nlohmann::json> responder(std::string_view text) {
  text = trim_text(text);
  // Two characters are the least that leave a name behind a prefix, so "#" alone gives no
  // responder. The check also guarantees that front() has a character to read.
  if (utf8::count(text) < 2) return std::nullopt;
  std::string type = "user";
  std::string_view rest = text;
  switch (text.front()) {
    case '#':
      type = "team";
      rest.remove_prefix(1);
      break;
    case '*':
      type = "schedule";
      rest.remove_prefix(1);
      break;
    case '^':
      type = "escalation";
      rest.remove_prefix(1);
      break;
    case '@':
      rest.remove_prefix(1);
      break;
    default:
      break;
  }
  // Tested after the prefix is gone, so "*" before a UUID still makes a schedule, but one
  // addressed by "id".
  const bool uuid = list_pattern(ListPattern::Uuid4).match_at(rest).has_value();
  const char* key = uuid ? "id" : (type == "user" ? "username" : "name");
  return nlohmann::json{{"type", type}, {key, std::string(rest)}};
}

}  // namespace jira

constinit const ServiceDetails jira_details = {
    .id = "jira",
    .name = "Jira",
    .schemes = jira::kSchemes,
    .service_url = jira::kHomePage,
    .constructor = construct_service<Jira, parse_jira_url>,
    .formats = jira::kFormats,
    .templates = jira::kTemplates,
    .tokens = jira::kTokens,
    .params = jira::kParams,
    .title_maxlen = 250,
    .body_maxlen = 15000,
};

// "Emergency" gives 5 through "e", while "P0" matches no entry and gives 3. Leading spaces are not
// skipped, so the caller trims first.
std::uint8_t jira_priority(std::string_view text) {
  const std::string lower = utf8::to_ascii_lower(text);
  for (const auto& word : jira::kPriorityWords)
    if (std::string_view(lower).starts_with(word.prefix)) return word.priority;
  return 3;
}

// Stops with a config error at the first invalid key, region, action or mapping. Unknown
// priorities and targets that are too short do not fail the parse.
Result<Jira> parse_jira_url(const ParsedUrl& url) {
  const std::string_view name = jira_details.name;
  const auto fail = [&](std::string text) {
    return std::unexpected(NotifyError::config(name, std::move(text)));
  };
  Jira jira;
  std::string apikey = query_value_decoded(url, "apikey").value_or(percent_decode(url.host));
  if (!regex_check(apikey, R"(\s*[^\s]+)", "i"))
    return fail("an invalid Jira API Key was specified");
  jira.apikey = std::move(apikey);
  if (const auto priority = query_value_decoded(url, "priority"))
    jira.priority = jira_priority(trim_text(*priority));

  // Trimmed and lowercased first, so " EU " is accepted as "eu". The region does not change the
  // request URL; it is used by identity_parts and debug.
  const std::string region =
      utf8::to_ascii_lower(trim_text(query_value(url, "region").value_or("us")));
  if (region != "us" && region != "eu") return fail("the Jira region specified is invalid");
  jira.region = region;

  if (const auto action = query_value(url, "action")) {
    // The result is an index, so the listed spelling is stored. build_plan depends on that when it
    // compares the action with "map" and "new".
    const auto chosen = first_word_starting_with(jira::kActions, *action);
    if (!chosen) return fail(fmt::format("the Jira action specified ({}) is invalid", *action));
    jira.action = std::string(jira::kActions[*chosen]);
  }
  // Overrides single entries of the default mapping: the pair "warning" and "close" sets
  // mapping[2] to "close", and types not named keep their action.
  for (const auto& [key, value] : url.colon_pairs) {
    const auto type = first_word_starting_with(jira::kTypeNames, key);
    if (!type) return fail(fmt::format("the Jira mapping key specified ({}) is invalid", key));
    const auto chosen =
        first_word_starting_with(jira::kMappingActions, utf8::to_ascii_lower(value));
    if (!chosen)
      return fail(fmt::format("the Jira mapping value specified ({}) is invalid", value));
    jira.mapping[*type] = std::string(jira::kMappingActions[*chosen]);
  }
  for (const auto& [key, value] : url.plus_pairs) {
    // A repeated key keeps its first position and takes the later value, so a key occurs once in
    // details.
    auto existing = std::find_if(jira.details.begin(), jira.details.end(),
                                 [&](const auto& pair) { return pair.first == key; });
    if (existing != jira.details.end())
      existing->second = value;
    else
      jira.details.emplace_back(key, value);
  }
  // Must never be zero, because the batching loop in build_plan advances by this amount.
  jira.batch_size = text_to_bool(query_value(url, "batch").value_or(""), false) ? 50 : 1;
  if (const auto tags = query_value_decoded(url, "tags")) jira.tags = split_plain(*tags);

  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value_decoded(url, "to")) items.push_back(*to);
  // Items that responder() rejects are dropped without an error. If none remain, build_plan still
  // sends one batch, without responders.
  for (const auto& item : items)
    if (auto target = jira::responder(item)) jira.targets.push_back(std::move(*target));

  // An empty user name counts as none, so build_plan leaves "user" out of the body.
  if (auto user = url.user ? std::optional(percent_decode(*url.user)) : std::nullopt;
      user && !user->empty())
    jira.user = std::move(user);
  jira.entity = query_value_decoded(url, "entity");
  jira.alias = query_value_decoded(url, "alias");
  return jira;
}

std::string Jira::debug() const {
  DebugStruct out("Jira");
  std::string mapping_text = "[";
  for (std::size_t i = 0; i < mapping.size(); ++i) mapping_text += (i ? ", " : "") + mapping[i];
  mapping_text += "]";
  std::string targets_text = "[";
  for (std::size_t i = 0; i < targets.size(); ++i)
    targets_text += (i ? ", " : "") + debug_quote(targets[i].dump());
  targets_text += "]";
  std::string tags_text = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) tags_text += (i ? ", " : "") + debug_quote(tags[i]);
  tags_text += "]";
  out.field("apikey", apikey)
      .field("region", region)
      .field("url", url)
      .field("user", user)
      .field("priority", static_cast<std::int64_t>(priority))
      .field("action", action)
      .raw("mapping", mapping_text)
      .raw("details", debug_pairs(details))
      .field("batch_size", static_cast<std::int64_t>(batch_size))
      .raw("tags", tags_text)
      .field("entity", entity)
      .field("alias", alias)
      .raw("targets", targets_text);
  return out.finish();
}

// Only the region and the API key tell two services apart here: URLs that differ just in user,
// tags or targets get equal parts, and opsgenie URLs also start with "jira".
ServiceIdentity Jira::identity_parts() const {
  return ServiceIdentity::of({"jira", region, apikey.expose()});
}

PlanStep Jira::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string chosen =
      action == "map" ? mapping[static_cast<std::size_t>(message.notify_type)] : action;
  AlertSend alert;
  alert.service_name = std::string(jira_details.name);
  alert.url = url;
  alert.action = chosen;
  alert.delivery_id = message.delivery_id;
  alert.body_text = message.body;
  // The first one present wins. With neither entity nor alias, a "new" and a later "close" get the
  // same key source only if their titles are equal.
  alert.alert_key_source = entity                   ? *entity
                           : alias                  ? *alias
                           : !message.title.empty() ? message.title
                                                    : context.asset.app_id;
  alert.headers = {{"User-Agent", context.asset.app_id},
                   {"Accepts", "application/json"},
                   {"Content-Type", "application/json"},
                   {"Authorization", fmt::format("GenieKey {}", apikey.expose())}};

  nlohmann::json body = nlohmann::json::object();
  body["source"] = context.asset.app_desc;
  // Actions other than "new" share this short body and a single batch without responders; targets,
  // tags, details and priority play no part in them.
  if (chosen != "new") {
    body["note"] = std::string(BODY_TEXT_PLACEHOLDER);
    if (user) body["user"] = *user;
    alert.template_body = std::move(body);
    alert.batches.emplace_back(0, std::nullopt);
    return send_alert_request(alert, context);
  }

  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [key, value] : details) fields[key] = value;
  // A user detail named "type" takes precedence over the notification type.
  if (!fields.contains("type")) fields["type"] = notify_type_name(message.notify_type);
  std::string text = message.title.empty() ? message.body : message.title;
  // A text of 131 characters becomes its first 127 plus three dots, 130 in total; one of exactly
  // 130 stays whole.
  if (utf8::count(text) > jira::kMessageChars)
    text = fmt::format("{}...", utf8::prefix(text, jira::kMessageChars - 3));
  body["message"] = std::move(text);
  body["description"] = std::string(BODY_TEXT_PLACEHOLDER);
  body["details"] = std::move(fields);
  body["priority"] = fmt::format("P{}", priority);
  if (!tags.empty()) body["tags"] = tags;
  if (entity) body["entity"] = *entity;
  if (alias) body["alias"] = *alias;
  if (user) body["user"] = *user;
  alert.template_body = std::move(body);

  if (targets.empty()) {
    alert.batches.emplace_back(0, std::nullopt);
  } else {
    // With 120 targets and a batch size of 50, batches start at 0, 50 and 100, and the last holds
    // 20. A batch size of 1 gives each responder its own batch.
    for (std::size_t start = 0; start < targets.size(); start += batch_size) {
      nlohmann::json chunk = nlohmann::json::array();
      for (std::size_t i = start; i < std::min(start + batch_size, targets.size()); ++i)
        chunk.push_back(targets[i]);
      alert.batches.emplace_back(start, std::move(chunk));
    }
  }
  return send_alert_request(alert, context);
}

}  // namespace tidewing::services
