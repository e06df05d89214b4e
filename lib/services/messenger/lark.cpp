#include "services/messenger/lark.hpp"

#include <fmt/format.h>

#include <array>

#include "base/regex.hpp"
#include "core/checks.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace lark {

constexpr std::string_view kSchemes[] = {"lark"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
// The pattern is written out again in parse_lark_url; change both together.
constexpr std::array<ArgSpec, 1> kTokens = {{
    {.key = "token",
     .name = "Bot Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9-]+$"},
}};

// Anchored at both ends, so a hook address with a query string does not match. The static is built
// once, on first use.
const Regex& native_pattern() {
  static const Regex pattern = Regex::fixed("(?i)^https://" + host_pattern(kLarkApiHost) +
                                            R"(/open-apis/bot/v2/hook/([\w-]+)$)");
  return pattern;
}

}  // namespace lark

constinit const ServiceDetails lark_details = {
    .id = "lark",
    .name = "Lark (Feishu)",
    .schemes = lark::kSchemes,
    .service_url = "https://www.larksuite.com/",
    .constructor = construct_service<Lark, parse_lark_url>,
    .formats = lark::kFormats,
    .templates = lark::kTemplates,
    .tokens = lark::kTokens,
    .native_url = parse_lark_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_lark_native_url(std::string_view text) {
  const auto match = lark::native_pattern().match_at(text);
  if (!match) return std::nullopt;
  return "lark://" + std::string(match->group(1));
}

Result<Lark> parse_lark_url(const ParsedUrl& url) {
  const auto token = regex_check(query_or_host(url, "token"), "^[a-z0-9-]+$", "i");
  if (!token)
    return std::unexpected(
        NotifyError::config(lark_details.name, "the Lark Bot Token specified is invalid"));
  Lark out;
  out.token = *token;
  return out;
}

std::string Lark::debug() const { return DebugStruct("Lark").field("token", token).finish(); }

PlanStep Lark::build_plan(const PreparedMessage& message, const SendContext& context) const {
  return bot_hook_text_step(
      context, fmt::format("https://{}/open-apis/bot/v2/hook/{}", kLarkApiHost, token.expose()),
      title_and_body(message.title, message.body));
}

}  // namespace tidewing::services
