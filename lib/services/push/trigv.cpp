/*
 * Turns a Trigv URL into a checked object, and that object into one JSON POST per channel.
 * parse_trigv_url rejects a bad key, channel or urgency and settles the endpoint, so build_plan
 * can use the fields without testing them again. The tables at the top describe the accepted URL
 * parts and reach the registry through trigv_details. build_plan works out title, body and urgency
 * once per message, then puts them into a request for every channel with the key as bearer token.
 */
#include "services/push/trigv.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace trigv {

// A key is 46 characters long: the 5 of the prefix, 8, an underscore, then 32. The pattern is
// lower case, but the parser matches it with the "i" flag, so upper case passes too.
constexpr std::string_view kKeyPattern = "^trgv_[a-z0-9]{8}_[a-z0-9]{32}$";
// Position 0 of the pattern is the anchor, so the comparison starts at 1. The build stops if the
// pattern and the public prefix constant drift apart.
static_assert(kKeyPattern.substr(1, kTrigvKeyPrefix.size()) == kTrigvKeyPrefix);

constexpr std::string_view kSchemes[] = {"trigv", "trigvs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{api_key}", "{schema}://{api_key}/{targets}",
                                           "{schema}://{api_key}@{host}/{targets}",
                                           "{schema}://{api_key}@{host}:{port}/{targets}",
                                           "{schema}://{api_key}@{host}"};
constexpr std::string_view kChannelGroup[] = {"target_channel"};
constexpr std::string_view kUrgencies[] = {"standard", "time_sensitive"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "api_key",
     .name = "API Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kKeyPattern},
    {.key = "host", .name = "API Hostname", .type = ArgType::String},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_channel", .name = "Target Channel", .type = ArgType::String},
    targets_arg(kChannelGroup),
};
constexpr ArgSpec kParams[] = {
    {.key = "event_type", .name = "Event type", .type = ArgType::String},
    {.key = "image_url", .name = "Image URL", .type = ArgType::String},
    {.key = "priority", .name = "Priority (Pushover compatibility)", .type = ArgType::Int},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "urgency",
     .name = "Urgency",
     .type = ArgType::Choice,
     .default_value = "standard",
     .values = kUrgencies},
    {.key = "url", .name = "URL", .type = ArgType::String},
};
// Indexed by NotifyType.
constexpr std::string_view kLevels[] = {"info", "success", "warning", "error"};

// Emptiness is tested before decoding, so a parameter given without a value counts as absent and
// its field stays unset.
std::optional<std::string> raw_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

}  // namespace trigv

constinit const ServiceDetails trigv_details = {
    .id = "trigv",
    .name = "Trigv",
    .schemes = trigv::kSchemes,
    .service_url = "https://trigv.com/",
    .constructor = construct_service<Trigv, parse_trigv_url>,
    .formats = trigv::kFormats,
    .templates = trigv::kTemplates,
    .tokens = trigv::kTokens,
    .params = trigv::kParams,
    .title_maxlen = 255,
    .body_maxlen = 1000,
};

Result<Trigv> parse_trigv_url(const ParsedUrl& url) {
  // The place of the key decides what the host means. With a user part, the user is the key and
  // the host is a server; without one, the host itself is the key and no server is set.
  const bool user_key = url.user && !url.user->empty();
  const std::string key = percent_decode(user_key ? *url.user : url.host);
  const std::string server = user_key ? percent_decode(url.host) : std::string();
  // Path items and the "to" list are collected together here; duplicates between the two go away
  // in unique_items below.
  std::vector<std::string> channels = split_items(url.fullpath.value_or(""));
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) channels.push_back(std::move(item));
  const auto checked = regex_check(key, trigv::kKeyPattern, "i");
  if (!checked)
    return std::unexpected(config_error(trigv_details, "an invalid Trigv API Key was specified"));
  Trigv trigv;
  trigv.api_key = Secret(*checked);
  // One bad slug fails the whole URL instead of being dropped. A slug has 1 to 120 characters and
  // starts with a letter or digit.
  for (auto& channel : unique_items(channels)) {
    if (!regex_check(channel, "^[a-z0-9][a-z0-9_-]{0,119}$", "i"))
      return std::unexpected(
          config_error(trigv_details, "an invalid Trigv channel slug was specified"));
    trigv.targets.push_back(std::move(channel));
  }
  // Keeps the rule that targets is never empty; without it a URL with no channel would build a
  // plan with no requests.
  if (trigv.targets.empty()) trigv.targets.emplace_back("general");
  // Lower-casing comes before the comparison, so "Time_Sensitive" is accepted, and build_plan can
  // compare the stored text exactly.
  trigv.urgency =
      utf8::to_ascii_lower(trigv::raw_decoded(url, "urgency")
                               .value_or(std::string(arg_default(trigv_details, "urgency"))));
  if (trigv.urgency != "standard" && trigv.urgency != "time_sensitive")
    return std::unexpected(config_error(trigv_details, "an invalid Trigv urgency was specified"));
  // Port 0 is treated like no port. Schema trigvs with server "myhost" and port 8443 gives https,
  // "myhost:8443" and the events path; without a port the colon is left out as well.
  if (!server.empty()) {
    // The user's own server; plain http for `trigv` is the user's choice.
    const std::string port =
        url.port && *url.port != 0 ? fmt::format(":{}", *url.port) : std::string();
    trigv.notify_url = fmt::format("{}://{}{}/api/v1/events",
                                   url.schema == "trigvs" ? "https" : "http", server, port);
  } else {
    // With no server the schema has no influence: both trigv and trigvs post to the same https
    // endpoint.
    trigv.notify_url = std::string(kTrigvPublicEvents);
  }
  trigv.supplemental_url = trigv::raw_decoded(url, "url");
  trigv.image_url = trigv::raw_decoded(url, "image_url");
  trigv.event_type = trigv::raw_decoded(url, "event_type");
  if (const auto raw = query_value(url, "priority")) trigv.priority = text_to_int(*raw);
  return trigv;
}

std::string Trigv::debug() const {
  DebugStruct out("Trigv");
  out.field("api_key", api_key).raw("targets", debug_list(targets)).field("notify_url", notify_url);
  out.field("supplemental_url", supplemental_url)
      .field("image_url", image_url)
      .field("urgency", urgency);
  out.field("event_type", event_type).raw("priority", debug_optional(priority));
  return out.finish();
}

// An empty title falls back to the application description, then to the application id followed by
// "Alert", so every event has a title text to send.
PlanStep Trigv::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string title = !message.title.empty() ? message.title
                            : !context.asset.app_desc.empty()
                                ? context.asset.app_desc
                                : fmt::format("{} Alert", context.asset.app_id);
  // With title and body both empty, the body repeats the fallback title. With a title and no body,
  // it stays empty and the description is left out below.
  const std::string& body = message.title.empty() && message.body.empty() ? title : message.body;
  // A failure or a priority above 0 raises "standard" to "time_sensitive". With priority 1 an info
  // message goes out as time_sensitive; with 0 or -1 it stays standard. Nothing lowers an urgency
  // that is already time_sensitive.
  const bool escalate = message.notify_type == NotifyType::Failure || (priority && *priority > 0);
  const std::string effective =
      urgency == "standard" && escalate ? std::string("time_sensitive") : urgency;
  // The lambda borrows title, body and effective by reference, so it has to run before build_plan
  // returns.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& channel) {
    nlohmann::json event = {{"channel", channel},
                            {"title", std::string(utf8::prefix(title, 255))},
                            {"level", trigv::kLevels[static_cast<int>(message.notify_type)]},
                            {"delivery_urgency", effective}};
    if (!body.empty()) event["description"] = std::string(utf8::prefix(body, 1000));
    if (supplemental_url) event["url"] = *supplemental_url;
    if (image_url) event["image_url"] = *image_url;
    if (event_type) event["event_type"] = *event_type;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, notify_url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = bearer_auth(std::move(request), api_key.expose());
    request = json_value_body(std::move(request), event);
    // Just these two statuses are passed as accepted; another 2xx such as 204 is not in the list.
    static constexpr std::uint16_t kAccepted[] = {200, 202};
    return PlanStep::request(expect_status(std::move(request), kAccepted));
  }));
}

}  // namespace tidewing::services
