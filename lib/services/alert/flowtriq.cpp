/*
 * Turns a parsed URL into a webhook endpoint plus API key, and each message into one JSON POST to
 * that endpoint. parse_flowtriq_url rejects a missing host, key or path and stores the finished
 * address in url, so build_plan uses it as it stands. build_plan puts the key in the X-API-Key
 * header, derives severity and type from the notification type, and hands the request on with the
 * statuses in kAccepted as the expected ones.
 */
#include "services/alert/flowtriq.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace flowtriq {

constexpr std::string_view kSchemes[] = {"flowtriq", "flowtriqs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://flowtriq.com/";
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}@{host}/{path}/",
    "{schema}://{apikey}@{host}:{port}/{path}/",
};

constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "path", .name = "Webhook Path", .type = ArgType::String, .required = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
};

constexpr std::uint16_t kAccepted[] = {200, 201, 202, 204};

// Failure becomes "critical", while the other three keep their own word. The return after the
// switch gives "info" for a value outside the four cases.
std::string_view severity_of(NotifyType type) {
  switch (type) {
    case NotifyType::Info:
      return "info";
    case NotifyType::Success:
      return "success";
    case NotifyType::Warning:
      return "warning";
    case NotifyType::Failure:
      return "critical";
  }
  return "info";
}

}  // namespace flowtriq

constinit const ServiceDetails flowtriq_details = {
    .id = "flowtriq",
    .name = "Flowtriq",
    .schemes = flowtriq::kSchemes,
    .service_url = flowtriq::kHomePage,
    .constructor = construct_service<Flowtriq, parse_flowtriq_url>,
    .formats = flowtriq::kFormats,
    .templates = flowtriq::kTemplates,
    .tokens = flowtriq::kTokens,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Flowtriq> parse_flowtriq_url(const ParsedUrl& url) {
  const std::string_view name = flowtriq_details.name;
  if (auto checked = host_port_check(url, name); !checked)
    return std::unexpected(std::move(checked.error()));
  // A URL without a user part yields an empty key here, which fails the check below because the
  // pattern needs at least one non-space character.
  const std::string apikey = percent_decode(url.user.value_or(""));
  if (!regex_check(apikey, R"(\s*[^\s]+)", ""))
    return std::unexpected(NotifyError::config(name, "an invalid Flowtriq API Key was specified"));
  const std::string full_path = url.fullpath.value_or("");
  // A view into full_path, which must outlive it. Outer slashes are stripped and inner ones stay,
  // so "//hooks/a/" becomes "hooks/a", and a path of slashes alone ends up empty and is refused.
  std::string_view path = full_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty())
    return std::unexpected(NotifyError::config(name, "a Flowtriq Webhook Path must be specified"));
  const std::string host = percent_decode(url.host);
  if (host.empty())
    return std::unexpected(NotifyError::config(name, "a Flowtriq hostname must be specified"));

  Flowtriq flowtriq;
  flowtriq.apikey = apikey;
  flowtriq.url = fmt::format("{}://{}", url.secure ? "https" : "http", url.host);
  if (url.port) flowtriq.url += fmt::format(":{}", *url.port);
  flowtriq.url += fmt::format("/{}", path);
  return flowtriq;
}

std::string Flowtriq::debug() const {
  DebugStruct out("Flowtriq");
  out.field("url", url).field("apikey", apikey);
  return out.finish();
}

PlanStep Flowtriq::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "X-API-Key", apikey.expose());
  nlohmann::json body = nlohmann::json::object();
  body["title"] = message.title;
  // The payload holds a placeholder for the text; the text itself goes to json_body as a separate
  // argument.
  body["body"] = std::string(BODY_TEXT_PLACEHOLDER);
  body["severity"] = flowtriq::severity_of(message.notify_type);
  body["type"] = notify_type_name(message.notify_type);
  body["source"] = "bellcry";
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), flowtriq::kAccepted));
}

}  // namespace tidewing::services
