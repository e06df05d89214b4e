#include "services/alert/spike.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"

namespace tidewing::services {

namespace spike {

constexpr std::string_view kSchemes[] = {"spike"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://spike.sh/";
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::string_view kKeyPattern = "^[a-z0-9]{32}$";

constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Integration Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kKeyPattern},
};

constexpr std::uint16_t kAccepted[] = {200};

const Regex& native_pattern() {
  // Built on the first call and kept for later ones. The optional newline before the end accepts a
  // URL that still carries its line end.
  static const Regex re =
      Regex::fixed(R"((?i)^https://api\.spike\.sh/v1/alerts/(?P<key>[a-z0-9]{32})\n?$)");
  return re;
}

}  // namespace spike

constinit const ServiceDetails spike_details = {
    .id = "spike",
    .name = "Spike.sh",
    .schemes = spike::kSchemes,
    .service_url = spike::kHomePage,
    .constructor = construct_service<Spike, parse_spike_url>,
    .formats = spike::kFormats,
    .templates = spike::kTemplates,
    .tokens = spike::kTokens,
    .native_url = parse_spike_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_spike_native_url(std::string_view text) {
  const auto match = spike::native_pattern().match_at(text);
  if (!match) return std::nullopt;
  return fmt::format("spike://{}", *match->named("key"));
}

Result<Spike> parse_spike_url(const ParsedUrl& url) {
  std::string key = query_value_decoded(url, "token").value_or(percent_decode(url.host));
  // The pattern names lower-case letters only; the case-insensitive option admits capitals as
  // well, in line with the native URL pattern. A key of 31 or 33 characters is refused.
  static const Regex key_check =
      Regex::fixed(spike::kKeyPattern, RegexOptions{.case_insensitive = true});
  if (!key_check.full_match(key))
    return std::unexpected(
        NotifyError::config(spike_details.name, "the Spike.sh integration key is invalid"));
  Spike spike;
  spike.token = std::move(key);
  return spike;
}

std::string Spike::debug() const {
  DebugStruct out("Spike");
  out.field("token", token);
  return out.finish();
}

PlanStep Spike::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/v1/alerts/{}", kSpikeApiBase, token.expose()));
  nlohmann::json body = nlohmann::json::object();
  // Without a title the message text stands in for it, so the text then appears in both fields.
  body["message"] = message.title.empty() ? std::string(BODY_TEXT_PLACEHOLDER) : message.title;
  body["description"] = std::string(BODY_TEXT_PLACEHOLDER);
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(expect_status(std::move(request), spike::kAccepted));
}

}  // namespace tidewing::services
