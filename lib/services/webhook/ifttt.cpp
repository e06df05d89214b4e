/*
 * Turns an IFTTT service URL into a webhook key with a list of events, and a message into one POST
 * per event. ifttt_details ties the parts together: the vendor's own URL is first rewritten as a
 * service URL, which parse_ifttt_url can then read like a hand-written one. build_plan works from
 * the parsed fields alone, makes the JSON body once and shares those bytes among the requests,
 * which differ only in the event named in their URL.
 */
#include "services/webhook/ifttt.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace ifttt {

constexpr std::string_view kSchemes[] = {"ifttt"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{webhook_id}/{events}"};
constexpr std::string_view kSetsEvents[] = {"events"};
constexpr ArgSpec kTokens[] = {
    {.key = "events", .name = "Events", .type = ArgType::List, .required = true, .delim = "/"},
    {.key = "webhook_id",
     .name = "Webhook ID",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "to", .type = ArgType::String, .sets = kSetsEvents},
    {.key = "add_tokens", .name = "Add Tokens", .type = ArgType::String, .prefix = "+"},
    {.key = "del_tokens", .name = "Remove Tokens", .type = ArgType::String, .prefix = "-"},
};

// The host goes into a regular expression, where a bare "." would match any character, so
// "maker.ifttt.com" becomes "maker\.ifttt\.com".
std::string escaped_host() {
  std::string out;
  for (const char c : kIftttMakerHost) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace ifttt

constinit const ServiceDetails ifttt_details = {
    .id = "ifttt",
    .name = "IFTTT",
    .schemes = ifttt::kSchemes,
    .service_url = "https://ifttt.com/",
    .constructor = construct_service<Ifttt, parse_ifttt_url>,
    .formats = ifttt::kFormats,
    .templates = ifttt::kTemplates,
    .tokens = ifttt::kTokens,
    .params = ifttt::kParams,
    .native_url = parse_ifttt_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_ifttt_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(fmt::format(
      R"((?i)^https?://{}/use/(?P<webhook_id>[A-Z0-9_-]+)(?P<events>(?:/[A-Z0-9_-]+)+)?/?(?P<params>\?[^\n]*)?\n?$)",
      ifttt::escaped_host()));
  const auto m = re.match_at(text);
  if (!m) return std::nullopt;
  std::string out = fmt::format("ifttt://{}", *m->named("webhook_id"));
  if (const auto events = m->named("events")) out += fmt::format("@{}", *events);
  // The group includes its "?", so the query is carried over unchanged.
  out += m->named("params").value_or("");
  return out;
}

// The id may stand in the user part or, when that is missing or empty, in the host. Events are
// gathered from up to three places before they are counted, so a URL whose only event is in "to"
// is accepted.
Result<Ifttt> parse_ifttt_url(const ParsedUrl& url) {
  const bool from_user = url.user && !url.user->empty();
  const std::string id = percent_decode(from_user ? *url.user : url.host);
  // The pattern needs at least one character that is not white space, so an empty or blank id is
  // refused.
  if (!regex_check(id, R"(\s*[^\s]+)", "i"))
    return std::unexpected(
        NotifyError::config(ifttt_details.name, "an invalid IFTTT Webhook ID was specified"));
  std::vector<std::string> candidates;
  if (from_user) candidates.push_back(percent_decode(url.host));
  for (auto& item : split_items(url.fullpath.value_or(""))) candidates.push_back(std::move(item));
  if (const auto to = query_value(url, "to"); to && !to->empty()) candidates.emplace_back(*to);
  Ifttt ifttt;
  ifttt.events = unique_items(candidates);
  if (ifttt.events.empty())
    return std::unexpected(NotifyError::config(
        ifttt_details.name, "you must specify at least one event you wish to trigger on"));
  ifttt.webhook_id = Secret(id);
  ifttt.add_tokens = url.plus_pairs;
  // Only the key matters for a removal; a value given with it is dropped here.
  for (const auto& [key, value] : url.minus_pairs) ifttt.del_tokens.push_back(key);
  return ifttt;
}

std::string Ifttt::debug() const {
  DebugStruct out("Ifttt");
  out.field("webhook_id", webhook_id)
      .raw("events", debug_list(events))
      .raw("add_tokens", debug_pairs(add_tokens))
      .raw("del_tokens", debug_list(del_tokens));
  return out.finish();
}

PlanStep Ifttt::build_plan(const PreparedMessage& message, const SendContext& context) const {
  HeaderList entries = {{"value1", message.title},
                        {"value2", std::string(BODY_TEXT_PLACEHOLDER)},
                        {"value3", std::string(notify_type_name(message.notify_type))}};
  // An entry with a known key replaces the value in place, so "value1" set to "x" hides the title,
  // while a new key is appended. When a new key comes twice, the second finds the first and the
  // last value wins.
  for (const auto& [key, value] : add_tokens) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Header& entry) { return entry.first == key; });
    if (found != entries.end())
      found->second = value;
    else
      entries.emplace_back(key, value);
  }
  nlohmann::json body = nlohmann::json::object();
  // Removal comes after the additions, so a key that is both added and removed is left out.
  for (const auto& [key, value] : entries)
    if (std::find(del_tokens.begin(), del_tokens.end(), key) == del_tokens.end()) body[key] = value;
  // The message body is put in place of the placeholder as the text is written. If "value2" was
  // replaced or removed above, the placeholder went with it.
  const SharedBytes bytes = make_shared_bytes(json_to_string(body, message.body));
  std::vector<PlanStep> steps;
  for (const auto& event : events) {
    // The key is part of the path, so this URL is as secret as webhook_id itself and must not be
    // logged.
    const std::string url =
        fmt::format("https://{}/trigger/{}/with/key/{}", kIftttMakerHost,
                    percent_encode(event, "/"), percent_encode(webhook_id.expose(), "/"));
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = set_body(std::move(request), bytes, "application/json");
    static constexpr std::uint16_t kAccepted[] = {200};
    // The event serves as the label that tells this step from its siblings.
    steps.push_back(labelled_request_step(expect_status(std::move(request), kAccepted), event));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
