/*
 * Turns a parsed Parse Platform URL into a `ParsePlatform` object and builds a single push request
 * from it. The parser does the checking and stores a finished endpoint URL, both credentials and
 * the list of device types. `build_plan` then only copies these into headers and JSON, without
 * validating them again. Sending to both device types still takes one request, because the server
 * selects the devices through a query in the body.
 */
#include "services/push/parseplatform.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace parseplatform {

constexpr std::string_view kSchemes[] = {"parsep", "parseps"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{app_id}:{master_key}@{host}",
                                           "{schema}://{app_id}:{master_key}@{host}:{port}"};
// "all" exists only as a URL value; the parser expands it, so it never reaches the device list or
// the request.
constexpr std::string_view kDevices[] = {"all", "ios", "android"};
constexpr std::string_view kSetsAppId[] = {"app_id"};
constexpr std::string_view kSetsMasterKey[] = {"master_key"};
constexpr ArgSpec kTokens[] = {
    {.key = "app_id", .name = "App ID", .type = ArgType::String, .required = true, .secret = true},
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "master_key",
     .name = "Master Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
};
constexpr ArgSpec kParams[] = {
    {.key = "app_id", .type = ArgType::String, .sets = kSetsAppId},
    {.key = "device",
     .name = "Device",
     .type = ArgType::Choice,
     .default_value = "all",
     .values = kDevices},
    {.key = "master_key", .type = ArgType::String, .sets = kSetsMasterKey},
};

}  // namespace parseplatform

constinit const ServiceDetails parseplatform_details = {
    .id = "parseplatform",
    .name = "Parse Platform",
    .schemes = parseplatform::kSchemes,
    .service_url = "https://parseplatform.org/",
    .constructor = construct_service<ParsePlatform, parse_parseplatform_url>,
    .formats = parseplatform::kFormats,
    .templates = parseplatform::kTemplates,
    .tokens = parseplatform::kTokens,
    .params = parseplatform::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<ParsePlatform> parse_parseplatform_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, parseplatform_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::string app_id = url.user ? percent_decode(*url.user) : std::string();
  // A non-empty query value replaces the one from the user part, and an empty one is ignored. The
  // master key follows the same rule with the password part.
  if (const auto raw = query_value(url, "app_id"); raw && !raw->empty()) app_id = std::string(*raw);
  std::string master_key = url.password ? percent_decode(*url.password) : std::string();
  if (const auto raw = query_value(url, "master_key"); raw && !raw->empty())
    master_key = std::string(*raw);
  // Being static, the pattern is built once, on the first call. It rejects empty and blank
  // credentials but trims nothing: an id with blanks around it is stored with them.
  static const Regex non_space = Regex::fixed(R"(\S)");
  if (!non_space.search(app_id))
    return std::unexpected(config_error(parseplatform_details,
                                        "an invalid Parse Platform Application ID was specified"));
  if (!non_space.search(master_key))
    return std::unexpected(
        config_error(parseplatform_details, "an invalid Parse Platform Master Key was specified"));
  const auto raw_device = arg_raw(parseplatform_details, url, "device");
  // A URL without a device choice gets "all". The comparisons below are exact and case-sensitive,
  // and any other word fails the parse.
  const std::string device(raw_device ? *raw_device : std::string_view("all"));
  ParsePlatform service;
  if (device == "all")
    service.devices = {"ios", "android"};
  else if (device == "ios" || device == "android")
    service.devices = {device};
  else
    return std::unexpected(
        config_error(parseplatform_details, "an invalid Parse Platform device was specified"));
  // Trailing slashes go because the suffix added below brings its own. A path of "/v1/" becomes
  // "/v1" and ends as "/v1/parse/push/", while a bare "/" becomes empty and gives "/parse/push/".
  std::string path = url.fullpath.value_or("");
  while (!path.empty() && path.back() == '/') path.pop_back();
  service.url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) service.url += fmt::format(":{}", *url.port);
  service.url += path + "/parse/push/";
  // The credentials are moved only now, after the checks have read them; the local strings must
  // not be used past this point.
  service.app_id = Secret(std::move(app_id));
  service.master_key = Secret(std::move(master_key));
  return service;
}

std::string ParsePlatform::debug() const {
  DebugStruct out("ParsePlatform");
  out.field("url", url)
      .field("app_id", app_id)
      .field("master_key", master_key)
      .raw("devices", debug_list(devices));
  return out.finish();
}

PlanStep ParsePlatform::build_plan(const PreparedMessage& message,
                                   const SendContext& context) const {
  // With both device types the filter reads {"where": {"deviceType": {"$in": ["ios",
  // "android"]}}}. The list form also serves a single device, so no second shape is needed. The
  // title is sent even if empty, and the alert holds a placeholder for the body.
  const nlohmann::json body = {
      {"where", {{"deviceType", {{"$in", devices}}}}},
      {"data", {{"title", message.title}, {"alert", std::string(BODY_TEXT_PLACEHOLDER)}}}};
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "X-Parse-Application-Id", app_id.expose());
  request = append_header(std::move(request), "X-Parse-Master-Key", master_key.expose());
  // The message body joins the JSON at this step, where `json_to_string` receives it next to the
  // document with the placeholder. The headers are already in place, and the resulting bytes
  // become the request body.
  request =
      set_body_bytes(std::move(request), make_shared_bytes(json_to_string(body, message.body)));
  // Only 200 counts as delivered; other success codes such as 201 or 204 are not in the accepted
  // list.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
