/*
 * Turns a SpugPush URL into a service object and each message into one JSON post. A web address
 * copied from the provider is first rewritten by parse_spugpush_native_url to the spugpush scheme,
 * a form parse_spugpush_url can read. The token checked there is the object's only state, and
 * build_plan puts it into the request path.
 */
#include "services/push/spugpush.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace spugpush {

constexpr std::string_view kSchemes[] = {"spugpush"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-zA-Z0-9_-]{32,64}$"},
};

}  // namespace spugpush

constinit const ServiceDetails spugpush_details = {
    .id = "spugpush",
    .name = "SpugPush",
    .schemes = spugpush::kSchemes,
    .service_url = "https://push.spug.cc/",
    .constructor = construct_service<SpugPush, parse_spugpush_url>,
    .formats = spugpush::kFormats,
    .templates = spugpush::kTemplates,
    .tokens = spugpush::kTokens,
    .native_url = parse_spugpush_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_spugpush_native_url(std::string_view text) {
  static const Regex pattern =
      Regex::fixed(R"((?i)^https://push\.spug\.(?:cc|dev)/send/([a-z0-9_-]+)$)");
  const auto m = pattern.match_at(text);
  if (!m) return std::nullopt;
  return fmt::format("spugpush://{}", m->group(1));
}

Result<SpugPush> parse_spugpush_url(const ParsedUrl& url) {
  // A token in the query wins over the host part.
  const std::string token = query_value_decoded(url, "token").value_or(percent_decode(url.host));
  const auto checked = regex_check(token, "^[a-zA-Z0-9_-]{32,64}$", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(spugpush_details.name, "the SpugPush token is invalid"));
  SpugPush spug;
  spug.token = Secret(*checked);
  return spug;
}

std::string SpugPush::debug() const {
  DebugStruct out("SpugPush");
  out.field("token", token);
  return out.finish();
}

PlanStep SpugPush::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/send/{}", kSpugpushBase, token.expose()));
  request = append_header(std::move(request), "Content-Type", "application/json");
  // Without a title the body placeholder stands in both fields, so the title is not sent empty.
  // The body text itself is handed to json_body separately.
  const nlohmann::json body = {
      {"title", message.title.empty() ? std::string(BODY_TEXT_PLACEHOLDER) : message.title},
      {"content", std::string(BODY_TEXT_PLACEHOLDER)}};
  request = json_body(std::move(request), body, message.body);
  // Any other status, even another 2xx, is outside the accepted list.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
