/*
 * Checks a Streamlabs URL and posts each message as either an alert or a donation.
 * parse_streamlabs_url fills a Streamlabs object, taking absent options from the defaults in the
 * parameter table, and stops at the first invalid value. The call field then decides in build_plan
 * which endpoint is used and which of the other fields are sent. Duration and amount stay text
 * until build_plan turns them into JSON numbers.
 */
#include "services/push/streamlabs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace streamlabs {

constexpr std::string_view kSchemes[] = {"strmlabs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{access_token}/"};
// Serves both as the advertised choices and as the list parse_streamlabs_url checks against, so a
// new type is added here only.
constexpr std::string_view kAlertTypes[] = {"follow", "subscription", "donation", "host"};
constexpr std::string_view kCalls[] = {"ALERTS", "DONATIONS"};
constexpr ArgSpec kTokens[] = {
    {.key = "access_token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9._-]{20,}$"},
};
// The defaults are text because query_text returns them in place of a missing value. Changing one
// here changes what the parser fills in.
constexpr ArgSpec kParams[] = {
    {.key = "alert_type",
     .name = "Alert Type",
     .type = ArgType::Choice,
     .default_value = "donation",
     .values = kAlertTypes},
    {.key = "amount", .name = "Amount", .type = ArgType::Int, .default_value = "0", .min = 0},
    {.key = "call",
     .name = "Call",
     .type = ArgType::Choice,
     .default_value = "ALERTS",
     .values = kCalls},
    {.key = "currency",
     .name = "Currency",
     .type = ArgType::String,
     .default_value = "USD",
     .pattern = "^[A-Z]{3}$"},
    {.key = "duration",
     .name = "Duration",
     .type = ArgType::Int,
     .default_value = "1000",
     .min = 0},
    {.key = "identifier",
     .name = "Identifier",
     .type = ArgType::String,
     .note = "defaults to the application id"},
    {.key = "image_href", .name = "Image Link", .type = ArgType::String},
    {.key = "name",
     .name = "Name",
     .type = ArgType::String,
     .default_value = "Anon",
     .pattern = "^[^\\s].{1,24}$",
     .inferred = true},
    {.key = "sound_href", .name = "Sound Link", .type = ArgType::String},
    {.key = "special_text_color",
     .name = "Special Text Color",
     .type = ArgType::String,
     .pattern = "^[A-Z]$"},
};

// The raw value, percent-decoded (after trimming and upper-casing when `normalise`); absent
// or empty: the default.
std::string query_text(const ParsedUrl& url, std::string_view key, bool normalise) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::string(arg_default(streamlabs_details, key));
  // Upper-casing ahead of decoding leaves escapes intact, since %2f and %2F decode to the same
  // character.
  return percent_decode(normalise ? utf8::to_ascii_upper(trim_text(*raw)) : std::string(*raw));
}

// An integer, else a finite float, else the trimmed text itself ("ten" stays a string).
nlohmann::json number_value(std::string_view text) {
  text = trim_text(text);
  // Tried before the float so that "1000" is sent as 1000 and not 1000.0, while "2.5" falls
  // through to the next line.
  if (const auto whole = text_to_int(text)) return *whole;
  if (const auto real = text_to_float(text)) return *real;
  return std::string(text);
}

}  // namespace streamlabs

// The header declares this table extern, which lets query_text above read defaults from it before
// its definition.
constinit const ServiceDetails streamlabs_details = {
    .id = "streamlabs",
    .name = "Streamlabs",
    .schemes = streamlabs::kSchemes,
    .service_url = "https://streamlabs.com/",
    .constructor = construct_service<Streamlabs, parse_streamlabs_url>,
    .formats = streamlabs::kFormats,
    .templates = streamlabs::kTemplates,
    .tokens = streamlabs::kTokens,
    .params = streamlabs::kParams,
    .title_maxlen = 250,
    .body_maxlen = 255,
};

Result<Streamlabs> parse_streamlabs_url(const ParsedUrl& url) {
  // The "i" flag makes the match ignore case, so capital letters pass although the pattern lists
  // only small ones.
  const auto token = regex_check(percent_decode(url.host), "^[a-z0-9._-]{20,}$", "i");
  if (!token)
    return std::unexpected(
        config_error(streamlabs_details, "an invalid Streamlabs access token was specified"));
  Streamlabs labs;
  labs.access_token = Secret(*token);
  labs.call = streamlabs::query_text(url, "call", true);
  // The value was trimmed and upper-cased by query_text, so "donations" in the URL is accepted as
  // DONATIONS.
  if (labs.call != "ALERTS" && labs.call != "DONATIONS")
    return std::unexpected(
        config_error(streamlabs_details, "the streamlabs call specified is invalid"));
  // Taken without normalising and compared exactly: "host" passes and "Host" is refused.
  labs.alert_type = streamlabs::query_text(url, "alert_type", false);
  if (std::find(std::begin(streamlabs::kAlertTypes), std::end(streamlabs::kAlertTypes),
                labs.alert_type) == std::end(streamlabs::kAlertTypes))
    return std::unexpected(
        config_error(streamlabs_details, "the streamlabs alert type specified is invalid"));
  const auto currency =
      regex_check(streamlabs::query_text(url, "currency", true), "^[A-Z]{3}$", "i");
  if (!currency)
    return std::unexpected(
        config_error(streamlabs_details, "an invalid Streamlabs currency was specified"));
  labs.currency = *currency;
  labs.name = streamlabs::query_text(url, "name", false);
  // One character that is not a space followed by 1 to 24 more makes a name of 2 to 25 characters.
  // A single letter is refused, and the default "Anon" passes.
  if (!regex_check(labs.name, "^[^\\s].{1,24}$", "i"))
    return std::unexpected(
        config_error(streamlabs_details, "an invalid Streamlabs donor was specified"));
  labs.image_href = streamlabs::query_text(url, "image_href", false);
  labs.sound_href = streamlabs::query_text(url, "sound_href", false);
  // Kept as text here, like amount below. A value that is not a number is no parse error, as
  // number_value later passes it on as a string.
  labs.duration = streamlabs::query_text(url, "duration", true);
  labs.special_text_color = streamlabs::query_text(url, "special_text_color", true);
  labs.amount = streamlabs::query_text(url, "amount", false);
  // Stays unset when absent or empty, because its fallback is the application id, which is known
  // only from the context given to build_plan.
  if (const auto raw = query_value(url, "identifier"); raw && !raw->empty())
    labs.identifier = std::string(trim_text(percent_decode(*raw)));
  return labs;
}

std::string Streamlabs::debug() const {
  DebugStruct out("Streamlabs");
  out.field("access_token", access_token).field("call", call).field("alert_type", alert_type);
  out.field("image_href", image_href).field("sound_href", sound_href).field("duration", duration);
  out.field("special_text_color", special_text_color)
      .field("amount", amount)
      .field("currency", currency);
  out.field("name", name).field("identifier", identifier);
  return out.finish();
}

// Builds the JSON for just one of the two calls. Fields belonging to the other call are left out
// even if the URL set them.
PlanStep Streamlabs::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const bool alerts = call == "ALERTS";
  nlohmann::json body;
  if (alerts) {
    body["type"] = utf8::to_ascii_lower(alert_type);
    // With a title, the title is the alert's message and the body goes into user_message. Without
    // one, the body moves up to message and user_message is omitted, so the alert text is not
    // empty merely for want of a title.
    body["message"] = message.title.empty() ? message.body : message.title;
    if (!message.title.empty()) body["user_message"] = message.body;
    // Optional fields are left out when empty instead of being sent as empty strings.
    if (!image_href.empty()) body["image_href"] = image_href;
    if (!sound_href.empty()) body["sound_href"] = sound_href;
    if (!special_text_color.empty()) body["special_text_color"] = special_text_color;
    body["duration"] = streamlabs::number_value(duration);
  } else {
    body["name"] = name;
    // An identifier from the URL takes precedence over the application id.
    body["identifier"] = identifier.value_or(context.asset.app_id);
    body["amount"] = streamlabs::number_value(amount);
    body["currency"] = currency;
    const std::string joined =
        message.title.empty() ? message.body : message.title + "\r\n" + message.body;
    // A donation has one text field, so title and body share it and the cut falls on the end of
    // the body. For plain ASCII, a title of 100 characters and the two-character line break leave
    // 152 for the body.
    body["message"] = std::string(utf8::prefix(joined, 254));
  }
  // The alerts flag that chose the fields also chooses the endpoint, which keeps the two in step.
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post,
      fmt::format("{}{}", kStreamlabsApiBase, alerts ? "alerts" : "donations"));
  request = append_header(std::move(request), "Authorization",
                          fmt::format("Bearer {}", access_token.expose()));
  request = json_body(std::move(request), body, message.body);
  // Static storage keeps the array alive after this method returns the plan.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
