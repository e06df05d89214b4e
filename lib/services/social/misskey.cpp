/*
 * Parses a misskey URL into a server address, token and visibility, and turns each message into a
 * single request that creates a note. parse_misskey_url either returns a complete service or a
 * configuration error, so build_plan uses the fields without checking them again. There is no
 * state between messages and no follow-up step.
 */
#include "services/social/misskey.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/request_step.hpp"

namespace tidewing::services {

namespace misskey {

constexpr std::string_view kSchemes[] = {"misskey", "misskeys"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}@{host}",
                                           "{schema}://{token}@{host}:{port}"};
// No two entries share a first letter, so one letter is enough for the prefix match in
// parse_misskey_url: "f" selects followers.
constexpr std::string_view kVisibilities[] = {"public", "home", "followers", "specified"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "token", .type = ArgType::String, .secret = true, .sets = kTokenSets},
    {.key = "visibility",
     .name = "Visibility",
     .type = ArgType::Choice,
     .default_value = "public",
     .values = kVisibilities},
};
constexpr std::uint16_t kAccepted[] = {200};

}  // namespace misskey

constinit const ServiceDetails misskey_details = {
    .id = "misskey",
    .name = "Misskey",
    .schemes = misskey::kSchemes,
    .service_url = "https://misskey-hub.net/",
    .constructor = construct_service<Misskey, parse_misskey_url>,
    .formats = misskey::kFormats,
    .templates = misskey::kTemplates,
    .tokens = misskey::kTokens,
    .params = misskey::kParams,
    .title_maxlen = 0,
    .body_maxlen = 512,
};

Result<Misskey> parse_misskey_url(const ParsedUrl& url) {
  const auto fail = [](std::string text) {
    return std::unexpected(NotifyError::config(misskey_details.name, std::move(text)));
  };
  if (auto checked = host_port_check(url, misskey_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::optional<std::string> token_text;
  // A non-empty token in the query wins over the user part, which counts only when the URL has no
  // password. An empty query token falls back to the user part.
  if (const auto query = query_value(url, "token"); query && !query->empty())
    token_text = std::string(*query);
  else if ((!url.password || url.password->empty()) && url.user && !url.user->empty())
    token_text = *url.user;
  // The check runs on the decoded text, so a token of "%20" is seen as a blank; the pattern needs
  // at least one character that is not whitespace, and the blank is refused.
  const auto token =
      token_text ? regex_check(percent_decode(*token_text), R"(\s*[^\s]+)", "i") : std::nullopt;
  if (!token) return fail("an invalid Misskey Access Token was specified");

  Misskey service;
  service.token = Secret(*token);
  const std::string wanted =
      utf8::to_ascii_lower(trim_text(arg_text(misskey_details, url, "visibility")));
  // The first choice that starts with the given text is taken. If none does, visibility stays
  // empty and the test after the loop reports it.
  for (std::string_view choice : misskey::kVisibilities)
    if (choice.starts_with(wanted)) {
      service.visibility = std::string(choice);
      break;
    }
  if (service.visibility.empty()) return fail("the Misskey visibility specified is invalid");
  // Ends without a slash, because build_plan appends a path that begins with one.
  service.api_url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) service.api_url += fmt::format(":{}", *url.port);
  return service;
}

std::string Misskey::debug() const {
  DebugStruct out("Misskey");
  out.field("api_url", api_url).field("token", token).field("visibility", visibility);
  return out.finish();
}

PlanStep Misskey::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post, api_url + "/api/notes/create");
  // The text member is only a placeholder; json_body receives the real message body separately.
  // The token travels in this JSON, not in a header.
  const nlohmann::json body = {
      {"i", token.expose()}, {"text", BODY_TEXT_PLACEHOLDER}, {"visibility", visibility}};
  request = json_body(std::move(request), body, message.body);
  // Only status 200 counts as success, so even another 2xx reply is a failure.
  return PlanStep::request(expect_status(std::move(request), misskey::kAccepted));
}

}  // namespace tidewing::services
