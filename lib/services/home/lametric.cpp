/*
 * Parses a LaMetric service URL into one of two delivery modes and builds the single JSON POST for
 * that mode. parse_lametric_native_url can first rewrite a widget-update URL into the service URL
 * form. parse_lametric_url has to settle the mode before it validates credentials, because the
 * same key and host mean an API key and a device address in one mode, an access token and an app
 * ID in the other. The result is stored as a variant, which debug and build_plan branch on. Sounds
 * are resolved while parsing, so build_plan never searches the table.
 */
#include "services/home/lametric.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace lametric {

constexpr std::string_view kSchemes[] = {"lametric", "lametrics"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{app_token}@{app_id}",   "{schema}://{app_token}@{app_id}/{app_ver}",
    "{schema}://{apikey}@{host}",        "{schema}://{user}:{apikey}@{host}",
    "{schema}://{apikey}@{host}:{port}", "{schema}://{user}:{apikey}@{host}:{port}",
};
// Used both in kParams and in the parser's is_one_of check, so a value added here is advertised
// and accepted at once; kPriorities works the same way.
constexpr std::string_view kIconTypes[] = {"info", "alert", "none"};
// Only the parameter table uses this list. The parser compares against the literals "cloud" and
// "device", so a new mode has to be added there as well.
constexpr std::string_view kModes[] = {"cloud", "device"};
constexpr std::string_view kPriorities[] = {"info", "warning", "critical"};
constexpr std::string_view kSetsApikey[] = {"apikey"};
constexpr std::string_view kSetsAppId[] = {"app_id"};
constexpr std::string_view kSetsAppVer[] = {"app_ver"};
constexpr ArgSpec kTokens[] = {
    {.key = "apikey", .name = "Device API Key", .type = ArgType::String, .secret = true},
    {.key = "app_id", .name = "App ID", .type = ArgType::String, .secret = true},
    // The access token is a credential like the API key, so it is kept out of logs too.
    {.key = "app_token",
     .name = "App Access Token",
     .type = ArgType::String,
     .secret = true,
     .pattern = "^[A-Z0-9]{80,}==$"},
    {.key = "app_ver",
     .name = "App Version",
     .type = ArgType::String,
     .default_value = "1",
     .pattern = "^[1-9][0-9]*$"},
    {.key = "host", .name = "Hostname", .type = ArgType::String},
    {.key = "port",
     .name = "Port",
     .type = ArgType::Int,
     .default_value = "8080",
     .min = 1,
     .max = 65535},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .type = ArgType::String, .sets = kSetsApikey},
    {.key = "app_id", .type = ArgType::String, .sets = kSetsAppId},
    {.key = "app_ver", .type = ArgType::String, .sets = kSetsAppVer},
    {.key = "cycles", .name = "Cycles", .type = ArgType::Int, .default_value = "1", .min = 0},
    {.key = "icon", .name = "Custom Icon", .type = ArgType::String},
    {.key = "icon_type",
     .name = "Icon Type",
     .type = ArgType::Choice,
     .default_value = "none",
     .values = kIconTypes},
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "device",
     .values = kModes},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "info",
     .values = kPriorities},
    {.key = "sound", .name = "Sound", .type = ArgType::String},
};

// The same number appears as text in the port entry of kTokens; the two have to change together.
constexpr std::uint16_t kDevicePort = 8080;

// One sound with its aliases. Rows with fewer than five names are filled up with empty views, and
// a sixth name would not compile until the array is widened.
struct SoundRow {
  std::string_view category;
  std::array<std::string_view, 5> names;  // the first is the sound id; "" pads
};

// 47 rows, searched in this order.
const SoundRow kSounds[] = {
    {"alarms", {"alarm13", "a13"}},
    {"alarms", {"alarm12", "a12"}},
    {"alarms", {"alarm11", "a11"}},
    {"alarms", {"alarm10", "a10"}},
    {"alarms", {"alarm9", "a9", "a09"}},
    {"alarms", {"alarm8", "a8", "a08"}},
    {"alarms", {"alarm7", "a7", "a07"}},
    {"alarms", {"alarm6", "a6", "a06"}},
    {"alarms", {"alarm5", "a5", "a05"}},
    {"alarms", {"alarm4", "a4", "a04"}},
    {"alarms", {"alarm3", "a3", "a03"}},
    {"alarms", {"alarm2", "a2", "a02"}},
    {"alarms", {"alarm1", "a1", "a01"}},
    {"notifications", {"bicycle", "bike"}},
    {"notifications", {"car"}},
    {"notifications", {"cash"}},
    {"notifications", {"cat"}},
    {"notifications", {"dog2", "dog02"}},
    {"notifications", {"dog", "dog1", "dog01"}},
    {"notifications", {"energy"}},
    {"notifications", {"knock-knock", "knock"}},
    {"notifications", {"letter_email", "letter", "email"}},
    {"notifications", {"lose2", "lose02"}},
    {"notifications", {"lose1", "lose01", "lose"}},
    {"notifications", {"negative1", "negative01", "neg01", "neg1", "-"}},
    {"notifications", {"negative2", "negative02", "neg02", "neg2", "--"}},
    {"notifications", {"negative3", "negative03", "neg03", "neg3", "---"}},
    {"notifications", {"negative4", "negative04", "neg04", "neg4", "----"}},
    {"notifications", {"negative5", "negative05", "neg05", "neg5", "-----"}},
    {"notifications", {"notification4", "notification04", "not04", "not4"}},
    {"notifications", {"notification3", "notification03", "not03", "not3"}},
    {"notifications", {"notification2", "notification02", "not02", "not2"}},
    {"notifications", {"notification", "notification1", "notification01", "not01", "not1"}},
    {"notifications", {"open_door", "open", "door"}},
    {"notifications", {"positive1", "positive01", "pos01", "p1", "+"}},
    {"notifications", {"positive2", "positive02", "pos02", "p2", "++"}},
    {"notifications", {"positive3", "positive03", "pos03", "p3", "+++"}},
    {"notifications", {"positive4", "positive04", "pos04", "p4", "++++"}},
    {"notifications", {"positive5", "positive05", "pos05", "p5", "+++++"}},
    {"notifications", {"statistic", "stat"}},
    {"notifications", {"thunder"}},
    {"notifications", {"water2", "water02"}},
    {"notifications", {"water1", "water01"}},
    {"notifications", {"wind"}},
    {"notifications", {"wind_short"}},
    {"notifications", {"win", "win01", "win1"}},
    {"notifications", {"win2", "win02"}},
};
static_assert(std::size(kSounds) == 47);

// Chooses the icon by message type; build_plan falls back on it when the URL gave no icon of its
// own.
std::string_view default_icon(NotifyType type) {
  switch (type) {
    case NotifyType::Success:
      return "i9182";
    case NotifyType::Warning:
      return "i9183";
    case NotifyType::Failure:
      return "i9184";
    default:
      return "i620";
  }
}

// Accepts an app ID with or without the vendor prefix and with an optional version:
// "com.lametric.abc/3" and "abc/3" both give app_id "abc" and app_ver "3". The expression is built
// on the first call and shared afterwards.
const Regex& app_id_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^(com\.lametric\.)?(?P<app_id>[0-9a-z.-]{1,64})(/(?P<app_ver>[1-9][0-9]*))?)");
  return re;
}

// The query value trimmed, then percent-decoded; none when absent or empty.
std::optional<std::string> trimmed_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw) return std::nullopt;
  // Trimming comes before decoding, so whitespace written as %20 survives at the ends of the
  // value.
  std::string decoded = percent_decode(trim_text(*raw));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

// The comparison is exact and case-sensitive: "Critical" is not found among the priorities, and
// the parser then keeps its default.
bool is_one_of(std::string_view text, std::span<const std::string_view> values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

}  // namespace lametric

// The title limit of 0 goes with build_plan, which reads only the body and the type of a message
// and has no place for a title.
constinit const ServiceDetails lametric_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "lametric",
    .name = "LaMetric",
    .schemes = lametric::kSchemes,
    .service_url = "https://lametric.com/",
    .constructor = construct_service<Lametric, parse_lametric_url>,
    .formats = lametric::kFormats,
    .templates = lametric::kTemplates,
    .tokens = lametric::kTokens,
    .params = lametric::kParams,
    .native_url = parse_lametric_native_url,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// The text is a prefix, so row order decides between candidates: "alarm1" already matches alarm13
// in the first row, while "a01" reaches alarm1. Matching is case-sensitive. An empty text would
// match the first row, but the parser never passes one because trimmed_decoded turns it into none.
// The returned views point at string literals, so a Lametric object can keep them without owning a
// copy.
std::optional<std::pair<std::string_view, std::string_view>> lametric_sound(std::string_view text) {
  for (const lametric::SoundRow& row : lametric::kSounds)
    for (const std::string_view name : row.names)
      if (!name.empty() && name.starts_with(text))
        return std::make_pair(row.category, row.names[0]);
  return std::nullopt;
}

// Moves the app ID into the host position and the version into the path, where parse_lametric_url
// looks for them. An https URL ending in com.lametric.abc/3?token=T becomes schema lametrics, host
// abc, path /3/ and query token=T. The original host is matched but dropped, since cloud requests
// use kLametricCloudHost. Text of another shape returns none.
std::optional<std::string> parse_lametric_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(
      R"((?i)^http(?P<secure>s)?://(?P<host>[^/]+)/api/(?P<api_ver>v[1-9]*[0-9]+)/dev/widget/update/)"
      R"(com\.lametric\.(?P<app_id>[0-9a-z.-]{1,64})(/(?P<app_ver>[1-9][0-9]*))?/?(?P<params>\?.+)?$)");
  const auto m = re.match_at(text);
  if (!m) return std::nullopt;
  std::string out =
      fmt::format("{}://{}", m->named("secure") ? "lametrics" : "lametric", *m->named("app_id"));
  if (const auto ver = m->named("app_ver")) out += fmt::format("/{}", *ver);
  out += "/";
  out += m->named("params").value_or("");
  return out;
}

Result<Lametric> parse_lametric_url(const ParsedUrl& url) {
  std::optional<std::string> key;
  std::optional<std::string> device_user;
  // With two credentials the first is the device user and the second the key; a lone one is the
  // key. An empty password counts as missing, so "abc:" makes abc the key. Both values stay
  // percent-encoded here and are decoded where they are used.
  if (url.password && !url.password->empty()) {
    key = *url.password;
    device_user = url.user;
  } else if (url.user && !url.user->empty()) {
    key = *url.user;
  }
  const std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  const auto priority = lametric::trimmed_decoded(url, "priority");
  const auto icon = lametric::trimmed_decoded(url, "icon");
  const auto icon_type = lametric::trimmed_decoded(url, "icon_type");
  const auto sound = lametric::trimmed_decoded(url, "sound");
  const auto mode_text = lametric::trimmed_decoded(url, "mode");
  const auto apikey = query_value_decoded(url, "apikey");
  auto app = query_value_decoded(url, "app");
  if (!app) app = query_value_decoded(url, "app_id");
  const auto token = query_value_decoded(url, "token");
  std::optional<std::string> app_ver = query_value_decoded(url, "app_ver");
  // The query wins over the path. Any first path item counts as a version, which also tips the
  // mode detection below towards cloud.
  if (!app_ver && !items.empty()) app_ver = items.front();

  // Used for detecting the mode and again for validating the token, so a key that selected cloud
  // mode by its shape also passes the later check. The shortest match is 82 characters: 80 letters
  // or digits and "==".
  static const Regex token_shape = Regex::fixed(R"((?i)^[a-z0-9]{80,}==$)");
  const std::string host = percent_decode(url.host);
  std::string mode;
  if (mode_text) {
    mode = *mode_text;
  } else {
    // Without an explicit mode, one cloud-only value is enough: a version, an app, a token, or a
    // key shaped like a token. Failing those, a host that is neither a valid hostname nor an IP
    // address is taken for an app ID.
    const bool cloud = app_ver || app || token ||
                       (key && token_shape.full_match(percent_decode(*key))) ||
                       (!hostname_check(host) && !ip_address_check(host));
    mode = cloud ? "cloud" : "device";
  }
  // An unknown mode is an error, unlike an unknown priority or icon type, which is ignored further
  // down. Past this point mode is one of the two names, so the plain else below means device.
  if (mode != "cloud" && mode != "device")
    return std::unexpected(
        config_error(lametric_details, "an invalid LaMetric Mode was specified"));

  Lametric lametric;
  if (mode == "cloud") {
    // Query values take precedence over the host and the key in front of it.
    const std::string app_text = app ? *app : host;
    const std::string token_text = token ? *token : (key ? percent_decode(*key) : std::string());
    if (!token_shape.full_match(token_text))
      return std::unexpected(config_error(
          lametric_details, "an invalid LaMetric Application Access Token was specified"));
    const auto m = lametric::app_id_pattern().match_at(app_text);
    if (!m)
      return std::unexpected(
          config_error(lametric_details, "an invalid LaMetric Application ID was specified"));
    LametricCloud cloud{
        .app_id = std::string(*m->named("app_id")), .app_ver = "1", .token = Secret(token_text)};
    static const Regex version = Regex::fixed(R"(^[1-9][0-9]*$)");
    // The version comes from the query or path first, then from the app text, and otherwise stays
    // "1". With app "abc/3" and nothing else the result is 3. A malformed explicit version is
    // rejected instead of falling through to the next source.
    if (app_ver) {
      if (!version.full_match(*app_ver))
        return std::unexpected(config_error(
            lametric_details, "an invalid LaMetric Application Version was specified"));
      cloud.app_ver = *app_ver;
    } else if (const auto ver = m->named("app_ver")) {
      cloud.app_ver = std::string(*ver);
    }
    lametric.mode = std::move(cloud);
  } else {
    const std::string api_key = apikey ? *apikey : (key ? percent_decode(*key) : std::string());
    // Requires at least one non-blank character, so an absent key, which became an empty string
    // above, is refused here.
    if (!regex_check(api_key, R"(\s*[^\s]+)", "i"))
      return std::unexpected(
          config_error(lametric_details, "an invalid LaMetric Device API Key was specified"));
    LametricDevice device;
    // A missing port and port 0 both become 8080, so the device URL always names a port.
    const std::uint16_t port = url.port && *url.port != 0 ? *url.port : lametric::kDevicePort;
    device.url = fmt::format("{}://{}:{}/api/v2/device/notifications",
                             url.secure ? "https" : "http", host, port);
    std::string user = device_user ? percent_decode(*device_user) : std::string();
    device.user = user.empty() ? "dev" : std::move(user);
    device.password = Secret(api_key);
    lametric.mode = std::move(device);
  }
  if (icon) {
    // Strips leading "#" signs and blanks and trailing blanks: "# i620 " is stored as "i620".
    static const Regex icon_pattern = Regex::fixed(R"([#\s]*(?P<value>.+?)\s*$)");
    if (const auto m = icon_pattern.match_at(*icon))
      lametric.icon = std::string(*m->named("value"));
  }
  // Zero or no value keeps the default of 1, and -3 becomes 3. The smallest 64-bit value is mapped
  // to the largest because negating it would overflow.
  if (const auto cycles = query_int(url, "cycles"); cycles && *cycles != 0)
    lametric.cycles = *cycles == std::numeric_limits<std::int64_t>::min()
                          ? std::numeric_limits<std::int64_t>::max()
                          : (*cycles < 0 ? -*cycles : *cycles);
  if (priority && lametric::is_one_of(*priority, lametric::kPriorities))
    lametric.priority = *priority;
  if (icon_type && lametric::is_one_of(*icon_type, lametric::kIconTypes))
    lametric.icon_type = *icon_type;
  if (sound) lametric.sound = lametric_sound(*sound);
  return lametric;
}

std::string Lametric::debug() const {
  DebugStruct out("Lametric");
  if (const auto* device = std::get_if<LametricDevice>(&mode)) {
    DebugStruct inner("Device");
    // The password is printed as a fixed text, so the API key itself never enters the output.
    inner.field("url", device->url).field("user", device->user).raw("password", "Some(\"***\")");
    out.raw("mode", inner.finish());
  } else {
    // Being past the device test is what makes this get valid. A third alternative in LametricMode
    // would make it throw, here and in build_plan.
    const auto& cloud = std::get<LametricCloud>(mode);
    DebugStruct inner("Cloud");
    inner.field("app_id", cloud.app_id).field("app_ver", cloud.app_ver).field("token", cloud.token);
    out.raw("mode", inner.finish());
  }
  out.field("priority", priority)
      .field("icon", icon)
      .field("icon_type", icon_type)
      .field("cycles", cycles)
      .raw("sound", sound ? fmt::format("Some(({}, {}))", debug_quote(sound->first),
                                        debug_quote(sound->second))
                          : "None");
  return out.finish();
}

PlanStep Lametric::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string shown_icon =
      icon ? *icon : std::string(lametric::default_icon(message.notify_type));
  const std::string body_marker(BODY_TEXT_PLACEHOLDER);
  OutgoingRequest request;
  nlohmann::json body;
  if (const auto* device = std::get_if<LametricDevice>(&mode)) {
    nlohmann::json frame = {{"icon", shown_icon}, {"text", body_marker}};
    // The array is created explicitly and then filled, because nlohmann's brace syntax around a
    // single value can be read as a copy of that value and not as a one-element array.
    nlohmann::json model = {{"cycles", cycles}, {"frames", nlohmann::json::array()}};
    model["frames"].push_back(std::move(frame));
    if (sound) model["sound"] = {{"category", sound->first}, {"id", sound->second}, {"repeat", 1}};
    body = {{"icon_type", icon_type},
            {"lifetime", 120000},
            {"model", std::move(model)},
            {"priority", priority}};
    request = new_request_with_agent(context, HttpMethod::Post, device->url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = append_header(std::move(request), "Cache-Control", "no-cache");
    // The device takes HTTP basic authentication with the API key as password; the user is "dev"
    // unless the URL named one.
    request = basic_auth(std::move(request), device->user, device->password.expose());
  } else {
    const auto& cloud = std::get<LametricCloud>(mode);
    nlohmann::json frame = {{"icon", shown_icon}, {"index", 0}, {"text", body_marker}};
    // Cloud requests carry only the frame. The priority, icon type, cycles and sound from the URL
    // are still parsed but have no effect in this mode.
    body = {{"frames", nlohmann::json::array()}};
    body["frames"].push_back(std::move(frame));
    request =
        new_request_with_agent(context, HttpMethod::Post,
                               fmt::format("https://{}/api/v1/dev/widget/update/com.lametric.{}/{}",
                                           kLametricCloudHost, cloud.app_id, cloud.app_ver));
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "Accept", "application/json");
    request = append_header(std::move(request), "Cache-Control", "no-cache");
    request = append_header(std::move(request), "X-Access-Token", cloud.token.expose());
  }
  // Both branches put the same placeholder in the frame's text, so this one call serves either
  // body.
  request = json_body(std::move(request), body, message.body);
  static constexpr std::uint16_t kAccepted[] = {200, 201};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
