/*
 * Reads a token from a Chanify URL and posts the message body as a form to the address that
 * contains it. parse_chanify_url validates the token, and build_plan relies on that when it places
 * the token in the path.
 */
#include "services/push/chanify.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace chanify {

constexpr std::string_view kSchemes[] = {"chanify"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[A-Z0-9._-]+$"},
};
constexpr ArgSpec kParams[] = {
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
};

}  // namespace chanify

// The title limit is 0 because build_plan sends just the body and has no title field.
constinit const ServiceDetails chanify_details = {
    .id = "chanify",
    .name = "Chanify",
    .schemes = chanify::kSchemes,
    .service_url = "https://chanify.net/",
    .constructor = construct_service<Chanify, parse_chanify_url>,
    .formats = chanify::kFormats,
    .templates = chanify::kTemplates,
    .tokens = chanify::kTokens,
    .params = chanify::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// A "token" query value takes precedence over the host part. The "i" flag admits lower-case
// letters too, and the "+" refuses an empty token.
Result<Chanify> parse_chanify_url(const ParsedUrl& url) {
  const std::string token =
      arg_decoded(chanify_details, url, "token").value_or(percent_decode(url.host));
  const auto checked = regex_check(token, "^[A-Z0-9._-]+$", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(chanify_details.name, "the Chanify token specified is invalid"));
  Chanify chanify;
  chanify.token = Secret(*checked);
  return chanify;
}

std::string Chanify::debug() const {
  DebugStruct out("Chanify");
  out.field("token", token);
  return out.finish();
}

// The token goes into the path without escaping. This works because the accepted pattern has no
// slash, question mark or percent sign; widening it would call for escaping here.
PlanStep Chanify::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/v1/sender/{}/", kChanifyApiBase, token.expose()));
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  request = form_body(std::move(request), HeaderList{{"text", message.body}});
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
