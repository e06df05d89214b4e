/*
 * Turns a pushdeer or pushdeers URL into a service object and then, for a notification, into a
 * single POST. parse_pushdeer_url decides which part of the URL is the key, checks it and fixes
 * the whole endpoint, so build_plan only appends the key and fills in the form. pushdeer_details
 * ties the schemes to that parser and holds the length limits.
 */
#include "services/push/pushdeer.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace pushdeer {

constexpr std::string_view kSchemes[] = {"pushdeer", "pushdeers"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{pushkey}", "{schema}://{host}/{pushkey}",
                                           "{schema}://{host}:{port}/{pushkey}"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "pushkey",
     .name = "Pushkey",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
};

}  // namespace pushdeer

constinit const ServiceDetails pushdeer_details = {
    .id = "pushdeer",
    .name = "PushDeer",
    .schemes = pushdeer::kSchemes,
    .service_url = "https://www.pushdeer.com/",
    .constructor = construct_service<PushDeer, parse_pushdeer_url>,
    .formats = pushdeer::kFormats,
    .templates = pushdeer::kTemplates,
    .tokens = pushdeer::kTokens,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<PushDeer> parse_pushdeer_url(const ParsedUrl& url) {
  const auto items = split_items(url.fullpath.value_or(""));
  std::string key, host;
  if (!items.empty()) {
    key = items.back();
    host = percent_decode(url.host);
  } else {
    key = url.host;
  }
  // kTokens holds the same pattern, so change both together.
  const auto checked = regex_check(key, "^[a-z0-9]+$", "i");
  if (!checked)
    return std::unexpected(NotifyError::config(pushdeer_details.name,
                                               "an invalid PushDeer API Pushkey was specified"));
  if (host.empty()) host = std::string(kPushdeerPublicHost);
  const bool secure = url.schema == "pushdeers";
  // A missing port and port 0 both fall back to the scheme's default.
  unsigned port = secure ? 443 : 80;
  if (url.port && *url.port != 0) port = *url.port;
  PushDeer deer;
  deer.url = fmt::format("{}://{}:{}/message/push", secure ? "https" : "http", host, port);
  deer.push_key = Secret(*checked);
  return deer;
}

std::string PushDeer::debug() const {
  DebugStruct out("PushDeer");
  out.field("url", url).field("push_key", push_key);
  return out.finish();
}

PlanStep PushDeer::build_plan(const PreparedMessage& message, const SendContext&) const {
  // The key goes into the query as written, and no User-Agent is sent, as the server expects.
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}?pushkey={}", url, push_key.expose()));
  // Without a title the body moves up into text and desp stays empty, so text is blank only when
  // both are.
  request = form_body(std::move(request),
                      HeaderList{{"text", message.title.empty() ? message.body : message.title},
                                 {"type", "text"},
                                 {"desp", message.title.empty() ? std::string() : message.body}});
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
