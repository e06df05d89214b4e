/*
 * Sorts the targets of a Pushy URL into topics and devices and builds one JSON request for each.
 * Unusable targets and badges are dropped during parsing instead of rejecting the URL, so a Pushy
 * object can exist with no targets, and build_plan has to deal with that. Replies go through one
 * shared check that looks at both the HTTP status and the JSON answer.
 */
#include "services/push/pushy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/push/code_reply.hpp"

namespace tidewing::services {

namespace pushy {

constexpr std::string_view kSchemes[] = {"pushy"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_device", "target_topic"};
constexpr std::string_view kKeySets[] = {"apikey"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "apikey",
     .name = "Secret API Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String, .prefix = "@"},
    {.key = "target_topic", .name = "Target Topic", .type = ArgType::String, .prefix = "#"},
    targets_arg(kTargetGroup, true),
};
// "key" and "to" have no settings of their own: they are other ways to give the API key and the
// targets.
constexpr ArgSpec kParams[] = {
    {.key = "badge", .name = "Badge", .type = ArgType::Int, .min = 0},
    {.key = "key", .type = ArgType::String, .sets = kKeySets},
    {.key = "sound", .name = "Sound", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
constexpr std::string_view kLog = "tidewing::services::pushy";

// Requires status 200 exactly, a JSON object and a truthy "success". A 200 reply that lacks
// "success" is therefore a failure.
bool pushy_accepted(const HttpResponse& response, const nlohmann::json& answer) {
  if (response.status != 200 || !answer.is_object()) return false;
  const auto success = answer.find("success");
  return success != answer.end() && json_truthy(*success);
}

PlanStep handle_pushy_response(Result<HttpResponse> sent) {
  return check_json_reply(sent, pushy_accepted, nullptr);
}

}  // namespace pushy

constinit const ServiceDetails pushy_details = {
    .id = "pushy",
    .name = "Pushy",
    .schemes = pushy::kSchemes,
    .service_url = "https://pushy.me/",
    .constructor = construct_service<Pushy, parse_pushy_url>,
    .formats = pushy::kFormats,
    .templates = pushy::kTemplates,
    .tokens = pushy::kTokens,
    .params = pushy::kParams,
    .title_maxlen = 250,
    .body_maxlen = 4096,
};

Result<Pushy> parse_pushy_url(const ParsedUrl& url) {
  std::string key = percent_decode(url.host);
  // A non-empty "key" parameter replaces the host part. It is taken without the percent_decode
  // call that the host gets.
  if (const auto raw = query_value(url, "key"); raw && !raw->empty()) key = std::string(*raw);
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  // Adds to the targets from the path and doesn't replace them. Duplicates across the two sources
  // are removed by unique_items further down.
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  Pushy pushy;
  pushy.sound = arg_decoded(pushy_details, url, "sound");
  std::optional<std::string> badge_text;
  if (const auto raw = query_value(url, "badge"); raw && !raw->empty())
    badge_text = percent_decode(trim_text(*raw));
  // Rejects a key that is empty or only white space. This is the one check in this function that
  // makes the whole URL fail.
  const auto checked = regex_check(key, "\\s*[^\\s]+", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(pushy_details.name, "an invalid Pushy Secret API Key was specified"));
  pushy.apikey = Secret(*checked);
  // Static, so both patterns are compiled once, on the first call. The "#" is optional and the "@"
  // is required, so a bare word such as "news" becomes a topic, while "@phone1" becomes the device
  // "phone1".
  static const Regex topic = Regex::fixed("(?i)^[#]?(?P<topic>[a-z0-9]+)$");
  static const Regex device = Regex::fixed("(?i)^@(?P<device>[a-z0-9]+)$");
  for (const auto& item : unique_items(targets)) {
    if (const auto m = topic.match_at(item)) {
      pushy.topics.emplace_back(*m->named("topic"));
    } else if (const auto d = device.match_at(item)) {
      pushy.devices.emplace_back(*d->named("device"));
    } else {
      // Reached for names with characters other than letters and digits, such as "my-topic". The
      // remaining targets are still used.
      service_warning(pushy::kLog, "Pushy: dropped invalid topic/device specified");
    }
  }
  // A badge that isn't a number, or is below zero, leaves the field unset without an error. The
  // sign is tested before the cast, since -1 would otherwise turn into a huge unsigned value.
  if (badge_text)
    if (const auto badge = text_to_int(*badge_text); badge && *badge >= 0)
      pushy.badge = static_cast<std::uint64_t>(*badge);
  return pushy;
}

std::string Pushy::debug() const {
  DebugStruct out("Pushy");
  out.field("apikey", apikey)
      .raw("topics", debug_list(topics))
      .raw("devices", debug_list(devices))
      .field("sound", sound);
  out.raw("badge", badge ? fmt::format("Some({})", *badge) : std::string("None"));
  return out.finish();
}

PlanStep Pushy::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Without this check an object with no targets would give an empty list of steps, and nothing
  // would tell the user that no message was sent.
  if (topics.empty() && devices.empty())
    return PlanStep::failed(NotifyError::service("there are no Pushy targets to notify"));
  // The key goes into the query as the user wrote it, unencoded, as the service expects.
  const std::string url = fmt::format("https://{}/push?api_key={}", kPushyApiHost, apikey.expose());
  // Captures by reference, which works because the lambda is called only inside build_plan, while
  // the URL and the message are still alive.
  const auto request_for = [&](const std::string& target, std::string label) {
    nlohmann::json notification = {{"body", std::string(BODY_TEXT_PLACEHOLDER)}};
    // Title, sound and badge are added just when present, so an unset option doesn't appear as an
    // empty or null field. A badge of 0 is sent.
    if (!message.title.empty()) notification["title"] = message.title;
    if (sound) notification["sound"] = *sound;
    if (badge) notification["badge"] = *badge;
    // The text goes out twice, as the data message and as the notification body, so both places
    // hold the placeholder. The double braces around "message" make nlohmann::json build an object
    // there; a single pair would give an array of two strings.
    const nlohmann::json body = {{"to", target},
                                 {"data", {{"message", std::string(BODY_TEXT_PLACEHOLDER)}}},
                                 {"notification", std::move(notification)}};
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = json_body(std::move(request), body, message.body);
    return labelled_request_step(
        PlanStep::request(std::move(request), pushy::handle_pushy_response), std::move(label));
  };
  std::vector<PlanStep> steps;
  steps.reserve(topics.size() + devices.size());
  // Parsing removed the "#" and "@", so they are put back for the labels, which keeps a topic and
  // a device of the same name apart. Topics come before devices.
  for (const auto& t : topics) steps.push_back(request_for(t, fmt::format("#{}", t)));
  for (const auto& d : devices) steps.push_back(request_for(d, fmt::format("@{}", d)));
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
