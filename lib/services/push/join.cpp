/*
 * Reads a join URL into an API key and a list of targets, and builds one independent request per
 * target. The parser rewrites group names to a single "group.<name>" spelling and falls back to
 * all devices when the URL names none. build_plan relies on that spelling when it decides whether
 * a target is sent as an ID or as a device name.
 */
#include "services/push/join.hpp"

#include <fmt/format.h>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace join {

constexpr std::string_view kSchemes[] = {"join"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}"};
constexpr std::string_view kGroups[] = {"all",   "android", "chrome", "windows10",
                                        "phone", "tablet",  "pc"};
constexpr std::string_view kTargetGroup[] = {"device", "device_name", "group"};
constexpr std::string_view kPriorities[] = {"-2", "-1", "0", "1", "2"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    apikey_token("^[a-z0-9]{32}$"),
    {.key = "device", .name = "Device ID", .type = ArgType::String, .pattern = "^[a-z0-9]{32}$"},
    {.key = "device_name", .name = "Device Name", .type = ArgType::String},
    {.key = "group", .name = "Group", .type = ArgType::Choice, .values = kGroups},
    targets_arg(kTargetGroup, true),
};
constexpr ArgSpec kParams[] = {
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
// Words count by their first letter, so "high" gives 1; numbers stand for themselves.
constexpr PrefixEntry<std::int64_t> kPriorityTable[] = {
    {"l", -2},  {"m", -1},  {"n", 0}, {"h", 1}, {"e", 2},
    {"-2", -2}, {"-1", -1}, {"0", 0}, {"1", 1}, {"2", 2},
};

// Anchored at the start only: "pcroom" is the group pc.
const Regex& group_pattern() {
  static const Regex re =
      Regex::fixed("(?i)^(group\\.)?(?P<name>(all|android|chrome|windows10|phone|tablet|pc))");
  return re;
}
// The same shape as an API key, so the position in the URL, not the text, tells a key from a
// device ID.
const Regex& device_pattern() {
  static const Regex re = Regex::fixed("(?i)^[a-z0-9]{32}$");
  return re;
}

}  // namespace join

constinit const ServiceDetails join_details = {
    .id = "join",
    .name = "Join",
    .schemes = join::kSchemes,
    .service_url = "https://joaoapps.com/join/",
    .constructor = construct_service<Join, parse_join_url>,
    .formats = join::kFormats,
    .templates = join::kTemplates,
    .tokens = join::kTokens,
    .params = join::kParams,
    .title_maxlen = 250,
    .body_maxlen = 1000,
};

Result<Join> parse_join_url(const ParsedUrl& url) {
  const bool user_key = url.user && !url.user->empty();
  const auto checked =
      regex_check(percent_decode(user_key ? *url.user : url.host), "^[a-z0-9]{32}$", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(join_details.name, "an invalid Join API Key was specified"));
  Join join;
  join.apikey = Secret(*checked);
  // An absent or empty priority leaves the member's initial value; an unrecognised one becomes 0
  // without an error.
  if (const auto raw = query_value(url, "priority"); raw && !raw->empty())
    join.priority =
        prefix_lookup<std::int64_t>(join::kPriorityTable, percent_decode(*raw)).value_or(0);
  std::vector<std::string> gathered;
  if (user_key) gathered.push_back(percent_decode(url.host));
  for (auto& item : split_items(url.fullpath.value_or(""))) gathered.push_back(std::move(item));
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) gathered.push_back(std::move(item));
  // Order is kept as host, path, then `to`. This pass removes only duplicates that are spelled
  // alike; the one after the group rewrite catches the rest.
  std::vector<std::string> targets = unique_items(gathered);
  // Join has to be told whom to reach, so an empty list becomes the group of all devices.
  if (targets.empty()) targets.emplace_back("group.all");
  // The captured name excludes the optional prefix, so "PC" and "group.Pc" both become "group.pc".
  // Targets that do not match stay as they were given.
  for (auto& target : targets)
    if (const auto m = join::group_pattern().match_at(target))
      target = "group." + utf8::to_ascii_lower(*m->named("name"));
  // Two spellings of one group ("pc" and "group.pc") are one target.
  for (auto& target : targets) push_unique(join.targets, target);
  join.include_image = arg_flag(join_details, url, "image");
  return join;
}

std::string Join::debug() const {
  DebugStruct out("Join");
  out.field("apikey", apikey)
      .raw("targets", debug_list(targets))
      .field("include_image", include_image);
  out.field("priority", priority);
  return out.finish();
}

PlanStep Join::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::optional<std::string> icon;
  // The asset may have no image for this type; `icon` then stays empty and the parameter is left
  // out, just as when images are switched off.
  if (include_image) icon = asset_image_url(context.asset, message.notify_type, 1);
  const std::string url = fmt::format("{}/_ah/api/messaging/v1/sendPush", kJoinApiBase);
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& target) {
    // Everything, the API key and the message text included, is sent as query parameters and the
    // POST has no body. The text is therefore message.body itself and not a placeholder.
    HeaderList query = {{"apikey", apikey.expose()},
                        {"priority", fmt::format("{}", priority)},
                        {"title", message.title},
                        {"text", message.body}};
    // Groups and 32-character IDs go into "deviceId", anything else into "deviceNames":
    // "group.all" gives deviceId=group.all, while "Pixel" gives deviceNames=Pixel. A device whose
    // name happens to be 32 letters and digits is treated as an ID.
    const bool by_id =
        join::group_pattern().match_at(target) || join::device_pattern().full_match(target);
    query.emplace_back(by_id ? "deviceId" : "deviceNames", target);
    if (icon) query.emplace_back("icon", *icon);
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request =
        append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
    request = add_query(std::move(request), query);
    // Only the HTTP status is judged here, so a reply with any status other than 200 fails the
    // step of that one target.
    static constexpr std::uint16_t kAccepted[] = {200};
    return PlanStep::request(expect_status(std::move(request), kAccepted));
  }));
}

}  // namespace tidewing::services
