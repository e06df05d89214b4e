/*
 * Sends the message body to a receiver as the query of a single GET request and reads the JSON
 * reply for a confirmation. parse_enigma2_url prepares the full endpoint address once, build_plan
 * adds the text, type and timeout for each message, and on_enigma2_reply decides the outcome. A
 * 200 status alone is not enough, since the reply body must confirm the message too.
 */
#include "services/home/enigma2.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/statuses.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace enigma2 {

constexpr std::string_view kSchemes[] = {"enigma2", "enigma2s"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}",
    "{schema}://{host}:{port}",
    "{schema}://{user}@{host}",
    "{schema}://{user}@{host}:{port}",
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}:{port}",
    "{schema}://{host}/{fullpath}",
    "{schema}://{host}:{port}/{fullpath}",
    "{schema}://{user}@{host}/{fullpath}",
    "{schema}://{user}@{host}:{port}/{fullpath}",
    "{schema}://{user}:{password}@{host}/{fullpath}",
    "{schema}://{user}:{password}@{host}:{port}/{fullpath}",
};
constexpr ArgSpec kTokens[] = {
    {.key = "fullpath", .name = "Path", .type = ArgType::String},
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "timeout",
     .name = "Server Timeout",
     .type = ArgType::Int,
     .default_value = "13",
     .min = -1},
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
};

// Warnings map to "2" and failures to "3"; the remaining kinds share "1" through the default case.
std::string_view message_type(NotifyType type) {
  switch (type) {
    case NotifyType::Warning:
      return "2";
    case NotifyType::Failure:
      return "3";
    default:
      return "1";
  }
}

}  // namespace enigma2

// The title has a limit of 0 and build_plan reads only the body, so the query has no field for a
// title.
constinit const ServiceDetails enigma2_details = {
    .throttle = std::chrono::milliseconds(500),
    .id = "enigma2",
    .name = "Enigma2",
    .schemes = enigma2::kSchemes,
    .service_url = "https://dreambox.de/",
    .constructor = construct_service<Enigma2, parse_enigma2_url>,
    .formats = enigma2::kFormats,
    .templates = enigma2::kTemplates,
    .tokens = enigma2::kTokens,
    .params = enigma2::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1000,
};

Result<Enigma2> parse_enigma2_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, enigma2_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Enigma2 e;
  const std::int64_t timeout = arg_int(enigma2_details, url, "timeout");
  // Folds every negative value into -1, the one value that stands for no time-out.
  e.timeout = timeout < 0 ? -1 : timeout;
  const std::string fullpath = url.fullpath.value_or("/");
  // A view into fullpath, which must therefore stay alive until the path is appended. Trailing
  // slashes are cut because the endpoint brings its own: "/web/" becomes "/web", and "/" becomes
  // empty.
  std::string_view path = fullpath;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  e.url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  // No default is filled in, so without a port the address leaves the choice to the URL scheme.
  if (url.port) e.url += fmt::format(":{}", *url.port);
  e.url += path;
  e.url += "/api/message";
  // An empty user name counts as none, and build_plan then sends no credentials even if a password
  // is set.
  if (url.user && !url.user->empty()) e.user = percent_decode(*url.user);
  if (url.password) e.password = Secret(percent_decode(*url.password));
  e.headers = url.plus_pairs;
  return e;
}

std::string Enigma2::debug() const {
  DebugStruct out("Enigma2");
  out.field("url", url)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("headers", debug_pairs(headers))
      .field("timeout", timeout);
  return out.finish();
}

PlanStep Enigma2::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Get, url);
  request = set_headers(std::move(request), headers);
  // The values go in as query parameters, with the timeout as decimal text; -1 is sent as it is.
  request = add_query(std::move(request),
                      {{"text", message.body},
                       {"type", std::string(enigma2::message_type(message.notify_type))},
                       {"timeout", std::to_string(timeout)}});
  if (user) {
    // Stays empty when the URL had no password, which keeps a missing password distinct from an
    // empty one.
    std::optional<std::string_view> secret;
    if (password) secret = password->expose();
    request = basic_auth(std::move(request), *user, secret);
  }
  return PlanStep::request(std::move(request), on_enigma2_reply);
}

// Fails on a transport error or a status other than 200. A reply that is not a JSON object, or
// whose "result" is missing or falsy, gives the error about the missing acknowledgement.
PlanStep on_enigma2_reply(Result<HttpResponse> response) {
  if (auto ok = check_status(response, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = response_json(*response);
  if (body && body->is_object()) {
    const auto result = body->find("result");
    if (result != body->end() && json_truthy(*result)) return PlanStep::done();
  }
  return PlanStep::failed(NotifyError::service("there was no server acknowledgement"));
}

}  // namespace tidewing::services
