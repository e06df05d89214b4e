/*
 * Posts a text message to a WeCom group robot, whose key is the only setting. The key arrives in a
 * wecombot URL, or in the robot's own webhook address, which parse_wecombot_native_url first
 * rewrites into such a URL. parse_wecombot_url checks the key, and build_plan places it in the
 * query of the request.
 */
#include "services/messenger/wecombot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/regex.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace wecombot {

constexpr std::string_view kSchemes[] = {"wecombot"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{key}"};
// Lets the "key" parameter fill the key that otherwise comes from the host.
constexpr std::string_view kKeySets[] = {"key"};
constexpr std::array<ArgSpec, 1> kTokens = {{
    {.key = "key",
     .name = "Bot Webhook Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]+$"},
}};
constexpr std::array<ArgSpec, 1> kParams = {{
    {.key = "key", .type = ArgType::String, .sets = kKeySets},
}};
constexpr std::uint16_t kAccepted[] = {200};

const Regex& native_pattern() {
  // Ignores case and allows a slash before the "?" and after the key. What follows the key is
  // captured as "params".
  static const Regex pattern =
      Regex::fixed("(?i)^https?://" + host_pattern(kWeComApiHost) +
                   R"(/cgi-bin/webhook/send/?\?key=(?P<key>[A-Z0-9_-]+)/?&?(?P<params>.+)?$)");
  return pattern;
}

}  // namespace wecombot

constinit const ServiceDetails wecombot_details = {
    .id = "wecombot",
    .name = "WeCom Bot",
    .schemes = wecombot::kSchemes,
    .service_url = "https://work.weixin.qq.com/",
    .constructor = construct_service<WeComBot, parse_wecombot_url>,
    .formats = wecombot::kFormats,
    .templates = wecombot::kTemplates,
    .tokens = wecombot::kTokens,
    .params = wecombot::kParams,
    .native_url = parse_wecombot_native_url,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_wecombot_native_url(std::string_view text) {
  const auto match = wecombot::native_pattern().match_at(text);
  if (!match) return std::nullopt;
  std::string out = "wecombot://" + std::string(*match->named("key"));
  // Group 2 is "params" only as long as host_pattern adds no capturing group of its own; without
  // that part no "?" is appended.
  if (const auto params = match->named("params"); params && match->matched(2))
    out += "?" + std::string(*params);
  return out;
}

Result<WeComBot> parse_wecombot_url(const ParsedUrl& url) {
  // The "i" flag admits upper-case letters, which the pattern itself does not list.
  const auto key = regex_check(arg_or_host(wecombot_details, url, "key"), "^[a-z0-9_-]+$", "i");
  if (!key)
    return std::unexpected(NotifyError::config(wecombot_details.name,
                                               "an invalid WeCom Bot Webhook Key was specified"));
  WeComBot out;
  out.key = *key;
  return out;
}

std::string WeComBot::debug() const { return DebugStruct("WeComBot").field("key", key).finish(); }

PlanStep WeComBot::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The key goes into the query unescaped; the characters its check admits need no
  // percent-encoding.
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post,
      fmt::format("https://{}/cgi-bin/webhook/send?key={}", kWeComApiHost, key.expose()));
  request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
  const nlohmann::json body = {{"msgtype", "text"},
                               {"text", {{"content", std::string(BODY_TEXT_PLACEHOLDER)}}}};
  return status_list_step(json_body(std::move(request), body, message.body), wecombot::kAccepted);
}

}  // namespace tidewing::services
