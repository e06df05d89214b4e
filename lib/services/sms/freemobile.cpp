/*
 * Reads a user and a password from the URL and plans a single JSON POST with them. There is no
 * target list, so build_plan makes its one step with gateway_request and gateway_step directly
 * instead of going through gateway_plan.
 */
#include "services/sms/freemobile.hpp"

#include "core/args.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace freemobile {

constexpr std::string_view kSchemes[] = {"freemobile"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// The password stands in the host position here, which is why the parser looks for it there.
constexpr std::string_view kTemplates[] = {"{schema}://{user}@{password}"};
constexpr std::array<ArgSpec, 2> kTokens = {{
    kPasswordToken,
    {.key = "user", .name = "Username", .type = ArgType::String, .required = true},
}};

constexpr std::uint16_t kAccepted[] = {200};
constexpr GatewayShape kShape = {.body = GatewayShape::Body::Json, .statuses = kAccepted};

}  // namespace freemobile

constinit const ServiceDetails freemobile_details = {
    .id = "freemobile",
    .name = "Free-Mobile",
    .schemes = freemobile::kSchemes,
    .service_url = "https://mobile.free.fr/",
    .constructor = construct_service<FreeMobile, parse_freemobile_url>,
    .formats = freemobile::kFormats,
    .templates = freemobile::kTemplates,
    .tokens = freemobile::kTokens,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<FreeMobile> parse_freemobile_url(const ParsedUrl& url) {
  FreeMobile service;
  std::string password = url_password(url);
  if (password.empty()) password = url_host(url);
  service.user = url_user(url);
  // Both values are required, and either one missing gives the same error.
  if (service.user.empty() || password.empty())
    return std::unexpected(NotifyError::config(
        freemobile_details.name, "a FreeMobile user and password combination was not provided"));
  service.password = std::move(password);
  return service;
}

std::string FreeMobile::debug() const {
  DebugStruct out("FreeMobile");
  out.field("user", user).field("password", password);
  return out.finish();
}

PlanStep FreeMobile::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // No authorisation is attached, as the credentials are members of the payload below.
  const GatewayCall call{std::string(kFreeMobileApiBase) + "/sendmsg", GatewayAuth::none(), {}};
  GatewayPayload payload;
  // The text goes in as a placeholder, and the message itself is handed to gateway_request beside
  // the payload. The password has to be exposed here to become a JSON value, while debug passes on
  // the Secret itself.
  payload.json = {
      {"msg", std::string(BODY_TEXT_PLACEHOLDER)}, {"pass", password.expose()}, {"user", user}};
  return gateway_step(freemobile::kShape, gateway_request(freemobile::kShape, call,
                                                          std::move(payload), message, context));
}

}  // namespace tidewing::services
