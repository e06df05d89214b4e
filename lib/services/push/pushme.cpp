/*
 * Builds one PushMe POST from a URL that holds little more than a token. parse_pushme_url takes
 * the token from the query or the host and reads the status flag. build_plan then uses both: the
 * flag decides whether a marker precedes the title, and the token is sent as push_key. Only a 200
 * reply is accepted.
 */
#include "services/push/pushme.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"

namespace tidewing::services {

namespace pushme {

constexpr std::string_view kSchemes[] = {"pushme"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::string_view kTokenAliases[] = {"push_key"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "token", .name = "Token", .type = ArgType::String, .required = true, .secret = true},
};
// The token row adds no setting of its own: it lets the query fill the token above, also under the
// name push_key.
constexpr ArgSpec kParams[] = {
    {.key = "status", .name = "Show Status", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "token", .type = ArgType::String, .aliases = kTokenAliases, .sets = kTokenSets},
};

}  // namespace pushme

constinit const ServiceDetails pushme_details = {
    .id = "pushme",
    .name = "PushMe",
    .schemes = pushme::kSchemes,
    .service_url = "https://push.i-i.me/",
    .constructor = construct_service<PushMe, parse_pushme_url>,
    .formats = pushme::kFormats,
    .templates = pushme::kTemplates,
    .tokens = pushme::kTokens,
    .params = pushme::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<PushMe> parse_pushme_url(const ParsedUrl& url) {
  std::string_view raw = url.host;
  // The query wins over the host, and token over push_key. An empty value is passed over, so
  // ?token=&push_key=abc yields abc.
  for (const char* key : {"token", "push_key"})
    if (const auto value = query_value(url, key); value && !value->empty()) {
      raw = *value;
      break;
    }
  // The pattern needs at least one character that is not a blank.
  const auto checked = regex_check(percent_decode(raw), "\\s*[^\\s]+", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(pushme_details.name, "an invalid PushMe Token was specified"));
  PushMe pushme;
  pushme.token = Secret(*checked);
  pushme.status = arg_flag(pushme_details, url, "status");
  return pushme;
}

std::string PushMe::debug() const {
  DebugStruct out("PushMe");
  out.field("token", token).field("status", status);
  return out.finish();
}

PlanStep PushMe::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // notify_type serves as an index, so ascii_chars must follow the order of the enumerators. With
  // an empty title the marker and a space are still sent.
  const std::string title =
      status
          ? fmt::format("{} {}", context.asset.ascii_chars[static_cast<int>(message.notify_type)],
                        message.title)
          : message.title;
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post, fmt::format("{}/", kPushmeApiBase));
  request = add_query(
      std::move(request),
      HeaderList{{"push_key", token.expose()},
                 {"title", title},
                 {"content", message.body},
                 {"type", message.body_format == BodyFormat::Markdown ? "markdown" : "text"}});
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
