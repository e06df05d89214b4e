/*
 * Turns a kodi, kodis, xbmc or xbmcs service URL into a Kodi object, and that object into one
 * JSON-RPC POST. parse_kodi_url settles the endpoint, protocol number, credentials and a
 * non-negative duration, so build_plan only reads fields and needs no checks of the URL.
 * kodi_details connects the parser to the registry and is also passed to the parser's argument
 * helpers. The schema family found while parsing matters again at send time, because protocol 2
 * requests carry no type.
 */
#include "services/home/kodi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "services/common/debug_forms.hpp"

namespace tidewing::services {

namespace kodi {

constexpr std::string_view kSchemes[] = {"kodi", "xbmc", "kodis", "xbmcs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}",
    "{schema}://{host}:{port}",
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}:{port}",
};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "duration", .name = "Duration", .type = ArgType::Int, .default_value = "12", .min = 1},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
};
constexpr std::uint16_t kXbmcPort = 8080;
constexpr unsigned kImageSize128 = 2;

// Success has no case of its own and is reported as info along with the remaining types.
std::string_view kodi_type(NotifyType type) {
  switch (type) {
    case NotifyType::Warning:
      return "warning";
    case NotifyType::Failure:
      return "error";
    default:
      return "info";
  }
}

}  // namespace kodi

// constinit makes the build fail if this table ever needs run-time initialisation, so code running
// during static start-up can already read it.
constinit const ServiceDetails kodi_details = {
    .id = "kodi",
    .name = "Kodi/XBMC",
    .schemes = kodi::kSchemes,
    .service_url = "https://kodi.tv/",
    .constructor = construct_service<Kodi, parse_kodi_url>,
    .formats = kodi::kFormats,
    .templates = kodi::kTemplates,
    .tokens = kodi::kTokens,
    .params = kodi::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 2,
};

Result<Kodi> parse_kodi_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, kodi_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Kodi kodi;
  const bool xbmc = url.schema.starts_with("xbmc");
  kodi.protocol = xbmc ? 2 : 6;
  std::optional<std::uint16_t> port = url.port;
  // Only the xbmc schemas get a default port: host "box" becomes box:8080 under xbmc but stays
  // plain box under kodi. An explicit port of 0 is left out of the URL for both.
  if (!port && xbmc) port = kodi::kXbmcPort;
  kodi.url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (port && *port != 0) kodi.url += fmt::format(":{}", *port);
  kodi.url += "/jsonrpc";
  if (url.user && !url.user->empty()) kodi.user = percent_decode(*url.user);
  if (url.password) kodi.password = Secret(percent_decode(*url.password));
  const std::int64_t duration = arg_int(kodi_details, url, "duration");
  // The sign is dropped, so -5 becomes 5. The smallest 64-bit value has no positive counterpart
  // and negating it would overflow, hence its own case.
  kodi.duration = duration == std::numeric_limits<std::int64_t>::min()
                      ? std::numeric_limits<std::int64_t>::max()
                      : (duration < 0 ? -duration : duration);
  kodi.include_image = arg_flag_or_false(kodi_details, url, "image");
  return kodi;
}

std::string Kodi::debug() const {
  DebugStruct out("Kodi");
  out.field("url", url)
      .field("user", user)
      .raw("password", debug_optional(password))
      .field("protocol", static_cast<std::int64_t>(protocol))
      .field("duration", duration)
      .field("include_image", include_image);
  return out.finish();
}

PlanStep Kodi::build_plan(const PreparedMessage& message, const SendContext& context) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 12 seconds give 12000. Dividing the limit avoids a signed multiplication that could overflow;
  // a duration above 9223372036854775 saturates at kMax.
  const std::int64_t milliseconds = duration > kMax / 1000 ? kMax : duration * 1000;
  nlohmann::json params = {{"title", message.title},
                           {"message", std::string(BODY_TEXT_PLACEHOLDER)},
                           {"displaytime", milliseconds}};
  if (include_image) {
    if (auto image = asset_image_url(context.asset, message.notify_type, kodi::kImageSize128)) {
      params["image"] = *image;
      // This sits inside the image test, so a request without an image URL has no type under
      // either protocol.
      if (protocol != 2) params["type"] = kodi::kodi_type(message.notify_type);
    }
  }
  const nlohmann::json body = {{"jsonrpc", "2.0"},
                               {"method", "GUI.ShowNotification"},
                               {"params", std::move(params)},
                               {"id", 1}};
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = json_body(std::move(request), body, message.body);
  // Without a user no credentials are sent, even if a password was parsed. With a user alone,
  // secret stays empty.
  if (user) {
    std::optional<std::string_view> secret;
    if (password) secret = password->expose();
    request = basic_auth(std::move(request), *user, secret);
  }
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
