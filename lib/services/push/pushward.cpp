/*
 * Checks a PushWard URL and builds the single JSON request that delivers a message. Parsing turns
 * abbreviated level words into full ones and stores a level for each notification type, plus an
 * optional level that overrides them. build_plan then picks the level by the message's type and
 * fills in the title, icon and volume where they apply.
 */
#include "services/push/pushward.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace pushward {

// Written in lower case but matched without regard to case by the parser, so "PWI_Ab1" passes as
// well.
constexpr std::string_view kKeyPattern = "^pwi_[a-z0-9]+$";
// Ties the pattern to the prefix constant in the header: skipping the "^", the next characters
// must equal that prefix, so changing just one of them stops the build.
static_assert(kKeyPattern.substr(1, kPushwardKeyPrefix.size()) == kPushwardKeyPrefix);

constexpr std::string_view kSchemes[] = {"pushward"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}"};
// The words start with different letters, so short forms are unambiguous: "t" can only mean
// "time-sensitive".
constexpr std::string_view kLevels[] = {"passive", "active", "time-sensitive", "critical"};
constexpr std::string_view kKeySets[] = {"apikey"};
constexpr ArgSpec kTokens[] = {
    {.key = "apikey",
     .name = "Integration Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kKeyPattern},
};
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .type = ArgType::String, .sets = kKeySets},
    {.key = "failure",
     .name = "Failure Level",
     .type = ArgType::Choice,
     .default_value = "time-sensitive",
     .values = kLevels},
    {.key = "info",
     .name = "Info Level",
     .type = ArgType::Choice,
     .default_value = "active",
     .values = kLevels},
    {.key = "level", .name = "Level", .type = ArgType::Choice, .values = kLevels},
    {.key = "success",
     .name = "Success Level",
     .type = ArgType::Choice,
     .default_value = "active",
     .values = kLevels},
    {.key = "volume", .name = "Volume", .type = ArgType::Float, .min = 0, .max = 1},
    {.key = "warning",
     .name = "Warning Level",
     .type = ArgType::Choice,
     .default_value = "time-sensitive",
     .values = kLevels},
};
// The order must match both level_map and the notification type enum, because the parser fills the
// map by this index and build_plan reads it by the type's number.
constexpr std::string_view kTypeKeys[] = {"info", "success", "warning", "failure"};

// Returns the full word for a short form, so "crit" becomes "critical" and later comparisons can
// use exact text. None means that no level matched.
std::optional<std::string> level_word(std::string_view text) {
  const auto word =
      prefix_lookup_word(kLevels, trim_text(text), {.direction = PrefixDirection::ValueStartsKey});
  if (!word) return std::nullopt;
  return std::string(*word);
}

}  // namespace pushward

constinit const ServiceDetails pushward_details = {
    .id = "pushward",
    .name = "PushWard",
    .schemes = pushward::kSchemes,
    .service_url = "https://pushward.app/",
    .constructor = construct_service<PushWard, parse_pushward_url>,
    .formats = pushward::kFormats,
    .templates = pushward::kTemplates,
    .tokens = pushward::kTokens,
    .params = pushward::kParams,
    .title_maxlen = 256,
    .body_maxlen = 3000,
};

Result<PushWard> parse_pushward_url(const ParsedUrl& url) {
  std::string key = percent_decode(url.host);
  // A non-empty "apikey" parameter wins over the host part. An empty one is ignored and the host
  // is used.
  if (const auto raw = query_value(url, "apikey"); raw && !raw->empty()) key = percent_decode(*raw);
  const auto checked = regex_check(key, pushward::kKeyPattern, "i");
  if (!checked)
    return std::unexpected(
        config_error(pushward_details, "an invalid PushWard Integration Key was specified"));
  PushWard ward;
  ward.apikey = Secret(*checked);
  // An empty "level" counts as absent, which leaves the choice to the per-type levels. A word that
  // matches nothing rejects the URL.
  if (const auto raw = query_value(url, "level"); raw && !raw->empty()) {
    ward.level = pushward::level_word(percent_decode(*raw));
    if (!ward.level)
      return std::unexpected(
          config_error(pushward_details, "an invalid PushWard level was specified"));
  }
  // These are checked even when "level" is set and will override them, so a wrong word for one
  // type still rejects the URL.
  for (std::size_t i = 0; i < 4; ++i) {
    auto word = pushward::level_word(arg_text(pushward_details, url, pushward::kTypeKeys[i]));
    if (!word)
      return std::unexpected(
          config_error(pushward_details, "an invalid PushWard level was specified"));
    ward.level_map[i] = std::move(*word);
  }
  // Decoded before trimming, so that encoded spaces around the number are removed too. Both ends
  // of the range are allowed: 0 and 1 pass, 1.5 is rejected.
  if (const auto raw = query_value(url, "volume"); raw && !raw->empty()) {
    const auto volume = text_to_float(trim_text(percent_decode(*raw)));
    if (!volume || *volume < 0 || *volume > 1)
      return std::unexpected(
          config_error(pushward_details, "an invalid PushWard volume was specified"));
    ward.volume = *volume;
  }
  return ward;
}

std::string PushWard::debug() const {
  DebugStruct out("PushWard");
  out.field("apikey", apikey).field("level", level).raw("level_map", debug_list(level_map));
  out.raw("volume", volume ? fmt::format("Some({})", *volume) : std::string("None"));
  return out.finish();
}

PlanStep PushWard::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Both branches are strings owned by this object, so the reference stays valid and nothing is
  // copied.
  const std::string& effective = level ? *level : level_map[static_cast<int>(message.notify_type)];
  // An empty title falls back to the application's description, and to its id if that is empty as
  // well.
  const std::string& title = !message.title.empty()            ? message.title
                             : !context.asset.app_desc.empty() ? context.asset.app_desc
                                                               : context.asset.app_id;
  // The text itself is handed to json_body separately, with the placeholder marking its position.
  nlohmann::json body = {
      {"title", title}, {"body", std::string(BODY_TEXT_PLACEHOLDER)}, {"level", effective}};
  if (auto icon = asset_image_url(context.asset, message.notify_type, 2))
    body["icon_url"] = std::move(*icon);
  // The volume goes out just with the critical level: volume 0.5 on a message sent as "active" is
  // left out.
  if (volume && effective == "critical") body["volume"] = *volume;
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/notifications", kPushwardApiBase));
  request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
  request =
      append_header(std::move(request), "Authorization", fmt::format("Bearer {}", apikey.expose()));
  request = json_body(std::move(request), body, message.body);
  // Success is judged by the status alone, 200 or 201; no callback here looks at the reply's body.
  static constexpr std::uint16_t kAccepted[] = {200, 201};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
