/*
 * Sends each message as one JSON post to Techulus Push, with the API key in a request header.
 * parse_techuluspush_url accepts the key from the host part of the URL only if it has the expected
 * form, and stores it in the object. build_plan relies on that check and adds the key to the
 * request without testing it again.
 */
#include "services/push/techuluspush.hpp"
#include "services/common/url_parts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace techuluspush {

// Describes a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. The
// token table and the parser share it, so the advertised and the enforced form stay the same.
constexpr std::string_view kKeyPattern =
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
constexpr std::string_view kSchemes[] = {"push"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}"};
constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
};

}  // namespace techuluspush

constinit const ServiceDetails techuluspush_details = {
    .id = "techuluspush",
    .name = "Techulus Push",
    .schemes = techuluspush::kSchemes,
    .service_url = "https://push.techulus.com/",
    .constructor = construct_service<TechulusPush, parse_techuluspush_url>,
    .formats = techuluspush::kFormats,
    .templates = techuluspush::kTemplates,
    .tokens = techuluspush::kTokens,
    .title_maxlen = 250,
    .body_maxlen = 1000,
};

Result<TechulusPush> parse_techuluspush_url(const ParsedUrl& url) {
  // Matching ignores case, so a key written in capital letters passes too.
  const auto checked = regex_check(percent_decode(url.host), techuluspush::kKeyPattern, "i");
  if (!checked)
    return std::unexpected(NotifyError::config(techuluspush_details.name,
                                               "an invalid Techulus Push API key was specified"));
  TechulusPush push;
  push.apikey = Secret(*checked);
  return push;
}

std::string TechulusPush::debug() const {
  DebugStruct out("TechulusPush");
  out.field("apikey", apikey);
  return out.finish();
}

PlanStep TechulusPush::build_plan(const PreparedMessage& message,
                                  const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/api/v1/notify", kTechulusApiBase));
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "x-api-key", apikey.expose());
  // The title is sent even when it is empty, so both fields are present in every request.
  const nlohmann::json body = {{"title", message.title},
                               {"body", std::string(BODY_TEXT_PLACEHOLDER)}};
  request = json_body(std::move(request), body, message.body);
  // 204 counts as success too, so a reply without content is not taken as a failure.
  static constexpr std::uint16_t kAccepted[] = {200, 204};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
