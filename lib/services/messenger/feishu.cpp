/*
 * Posts a message body as text to a Feishu bot hook whose address contains the token.
 * parse_feishu_url validates that token and stores it, and build_plan places it in the path and
 * leaves the request itself to the shared bot_hook_text_step. The title is not read here, in line
 * with the title length of 0 in the service details.
 */
#include "services/messenger/feishu.hpp"

#include <fmt/format.h>

#include <array>

#include "core/checks.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace feishu {

constexpr std::string_view kSchemes[] = {"feishu"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::array<ArgSpec, 1> kTokens = {{
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[A-Z0-9_-]+$"},
}};
constexpr std::array<ArgSpec, 1> kParams = {{
    kMessengerTokenArg,
}};

}  // namespace feishu

constinit const ServiceDetails feishu_details = {
    .id = "feishu",
    .name = "Feishu",
    .schemes = feishu::kSchemes,
    .service_url = "https://www.feishu.cn/",
    .constructor = construct_service<Feishu, parse_feishu_url>,
    .formats = feishu::kFormats,
    .templates = feishu::kTemplates,
    .tokens = feishu::kTokens,
    .params = feishu::kParams,
    .title_maxlen = 0,
    .body_maxlen = 19985,
};

Result<Feishu> parse_feishu_url(const ParsedUrl& url) {
  // The checked value is what gets stored, and a token that fails the pattern rejects the URL, so
  // no service object exists without a valid one.
  const auto token = regex_check(arg_or_host(feishu_details, url, "token"), "^[A-Z0-9_-]+$", "i");
  if (!token)
    return std::unexpected(
        NotifyError::config(feishu_details.name, "the Feishu token specified is invalid"));
  Feishu out;
  out.token = *token;
  return out;
}

std::string Feishu::debug() const { return DebugStruct("Feishu").field("token", token).finish(); }

PlanStep Feishu::build_plan(const PreparedMessage& message, const SendContext& context) const {
  return bot_hook_text_step(
      context, fmt::format("https://{}/open-apis/bot/v2/hook/{}/", kFeishuApiHost, token.expose()),
      message.body);
}

}  // namespace tidewing::services
