#include "services/messenger/qq.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/regex.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "http/response.hpp"
#include "services/common/statuses.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace qq {

constexpr std::string_view kSchemes[] = {"qq"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::array<ArgSpec, 1> kTokens = {{
    {.key = "token",
     .name = "User Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]{24,64}$"},
}};

// The optional v3/ part is matched without being captured, so group 1 is the token in both path
// forms.
const Regex& native_pattern() {
  static const Regex pattern =
      Regex::fixed("(?i)^https://" + host_pattern(kQmsgApiHost) + "/(?:v3/)?send/([a-z0-9]+)$");
  return pattern;
}

}  // namespace qq

constinit const ServiceDetails qq_details = {
    .id = "qq",
    .name = "QQ Push",
    .schemes = qq::kSchemes,
    .service_url = "https://qmsg.zendee.cn/",
    .constructor = construct_service<Qq, parse_qq_url>,
    .formats = qq::kFormats,
    .templates = qq::kTemplates,
    .tokens = qq::kTokens,
    .native_url = parse_qq_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_qq_native_url(std::string_view text) {
  const auto match = qq::native_pattern().match_at(text);
  if (!match) return std::nullopt;
  return "qq://" + std::string(match->group(1));
}

Result<Qq> parse_qq_url(const ParsedUrl& url) {
  const auto token = regex_check(query_or_host(url, "token"), "^[a-z0-9]{24,64}$", "i");
  if (!token)
    return std::unexpected(NotifyError::config(qq_details.name, "the QQ Push token is invalid"));
  Qq out;
  out.token = *token;
  return out;
}

std::string Qq::debug() const { return DebugStruct("Qq").field("token", token).finish(); }

PlanStep on_qmsg_reply(Result<HttpResponse> result) {
  if (auto ok = check_status(result, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto body = response_json(*result);
  if (!body || !body->is_object()) return PlanStep::done();
  const auto success = body->find("success");
  // The type test must come before get<bool>(), which throws on a member that is not a boolean.
  if (success == body->end() || !success->is_boolean() || success->get<bool>())
    return PlanStep::done();
  std::string reason = "no reason";
  // The first key present ends the search. If reason is there but is not a string, message is not
  // consulted and the text stays "no reason".
  for (const char* key : {"reason", "message"}) {
    const auto member = body->find(key);
    if (member == body->end()) continue;
    if (member->is_string()) reason = member->get<std::string>();
    break;
  }
  return PlanStep::failed(
      NotifyError::service(fmt::format("Qmsg refused the message: {}", reason)));
}

PlanStep Qq::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post,
                             fmt::format("https://{}/v3/send/{}", kQmsgApiHost, token.expose()));
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  // The form has a single msg field, so title and body are joined into it.
  request = form_body(std::move(request), {{"msg", title_and_body(message.title, message.body)}});
  return PlanStep::request(std::move(request), on_qmsg_reply);
}

}  // namespace tidewing::services
