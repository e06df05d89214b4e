/*
 * Reads a push token, a priority and optional display fields from a URL and sends them as one JSON
 * POST with bearer authentication. The parser rejects a bad token or an out-of-range priority
 * before any request exists, and it stores the optional fields already under their JSON names. The
 * plan therefore only copies them into the body.
 */
#include "services/push/lauther.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace lauther {

constexpr std::string_view kTokenPattern = "^lat_[a-z0-9]+$";
// Ties the pattern to the prefix constant at compile time: skipping the `^` and taking four
// characters gives `lat_`. Changing only one of them stops the build.
static_assert(kTokenPattern.substr(1, kLautherTokenPrefix.size()) == kLautherTokenPrefix);

constexpr std::string_view kSchemes[] = {"lauther"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
// Only the numbers are listed as choices, though read_priority takes the words of kPriorityWords
// as well.
constexpr std::string_view kPriorities[] = {"-2", "-1", "0", "1", "2"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
constexpr ArgSpec kParams[] = {
    {.key = "click", .name = "Click URL", .type = ArgType::String},
    {.key = "color", .name = "Color", .type = ArgType::String},
    {.key = "group", .name = "Group", .type = ArgType::String},
    {.key = "icon", .name = "Icon URL", .type = ArgType::String},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
    {.key = "route", .name = "Route", .type = ArgType::String},
    {.key = "sound", .name = "Sound", .type = ArgType::String},
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
};
// `low` is also the beginning of `lowest`, which stands ahead of it; keep that order unless
// prefix_lookup is known not to depend on it.
constexpr PrefixEntry<std::int64_t> kPriorityWords[] = {
    {"emergency", 2}, {"lowest", -2}, {"normal", 0}, {"high", 1}, {"low", -1},
};
// Query key and the JSON key it is sent under, in the order they are sent.
constexpr std::pair<std::string_view, std::string_view> kExtras[] = {
    {"sound", "sound"}, {"click", "url"}, {"icon", "icon"},
    {"color", "color"}, {"group", "tag"}, {"route", "path"},
};

// A priority word, else a number from -2 to 2; a text that is no number at all gives 0.
Result<std::int64_t> read_priority(const std::string& value) {
  if (const auto word = prefix_lookup<std::int64_t>(kPriorityWords, value)) return *word;
  // Strips leading signs only for the digit test below. If the text holds nothing but signs, the
  // search gives npos and `min` turns that into the length, so `substr` stays in range and
  // `digits` is empty.
  const std::string_view digits =
      std::string_view(value).substr(std::min(value.find_first_not_of("+-"), value.size()));
  // Separates text that is no whole number from a number out of range: `1.5` gives 0 here, while
  // `7` goes on and ends in the error below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Converts the full text, sign included, so `-2` stays negative.
  const auto number = text_to_int(value);
  if (!number || *number < -2 || *number > 2)
    return std::unexpected(
        config_error(lauther_details, "the Lauther priority specified is invalid"));
  return *number;
}

}  // namespace lauther

constinit const ServiceDetails lauther_details = {
    .id = "lauther",
    .name = "Lauther",
    .schemes = lauther::kSchemes,
    .service_url = "https://lauther.app/",
    .constructor = construct_service<Lauther, parse_lauther_url>,
    .formats = lauther::kFormats,
    .templates = lauther::kTemplates,
    .tokens = lauther::kTokens,
    .params = lauther::kParams,
    .title_maxlen = 250,
    .body_maxlen = 2000,
};

Result<Lauther> parse_lauther_url(const ParsedUrl& url) {
  // A `token` argument takes precedence over the host part of the URL.
  const std::string token =
      arg_decoded(lauther_details, url, "token").value_or(percent_decode(url.host));
  // The `i` flag lets `LAT_ABC1` pass too. What gets stored is the text handed back by the check.
  const auto checked = regex_check(token, lauther::kTokenPattern, "i");
  if (!checked)
    return std::unexpected(config_error(lauther_details, "the Lauther token specified is invalid"));
  Lauther lauther;
  lauther.token = Secret(*checked);
  // Without this argument the priority keeps its default of 0.
  if (const auto value = arg_decoded(lauther_details, url, "priority")) {
    const auto priority = lauther::read_priority(*value);
    if (!priority) return std::unexpected(priority.error());
    lauther.priority = *priority;
  }
  // The JSON names are views of string literals, so they stay valid for as long as the object
  // lives. A `click` argument is stored under `url`, `group` under `tag` and `route` under `path`.
  for (const auto& [key, json_key] : lauther::kExtras)
    if (auto value = arg_decoded(lauther_details, url, key))
      lauther.extras.emplace_back(json_key, std::move(*value));
  return lauther;
}

std::string Lauther::debug() const {
  DebugStruct out("Lauther");
  std::string extra_list = "[";
  // The separator goes in front of every entry but the first, giving `[(…, …), (…, …)]`, or `[]`
  // with no extras.
  for (std::size_t i = 0; i < extras.size(); ++i)
    extra_list += fmt::format("{}({}, {})", i ? ", " : "", debug_quote(extras[i].first),
                              debug_quote(extras[i].second));
  out.field("token", token).field("priority", priority).raw("extras", extra_list + "]");
  return out.finish();
}

PlanStep Lauther::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json body = {{"title", message.title},
                         {"message", std::string(BODY_TEXT_PLACEHOLDER)},
                         {"priority", priority}};
  // None of the names in kExtras equals `title`, `message` or `priority`, so the extras can't
  // replace those members.
  for (const auto& [key, value] : extras) body[std::string(key)] = value;
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post, fmt::format("{}/v1/push", kLautherApiBase));
  request = bearer_auth(std::move(request), token.expose());
  request = json_body(std::move(request), body, message.body);
  // Static storage keeps the list alive after this function returns, in case the request holds a
  // view of it.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
