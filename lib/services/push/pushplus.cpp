/*
 * Turns Pushplus URLs, including the service's own send links, into JSON posts to the send
 * endpoint. A native link is first rewritten as a pushplus URL. parse_pushplus_url then settles
 * token, channel, webhook name and topics from the host, user part, path and query. build_plan
 * hands the topics to steps_per_item with a function that makes one request, and the reply goes
 * through check_code_reply.
 */
#include "services/push/pushplus.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/code_reply.hpp"
#include "services/push/item_steps.hpp"

namespace tidewing::services {

namespace pushplus {

// The scheme also matters later: wecom makes cp the default channel.
constexpr std::string_view kSchemes[] = {"pushplus", "wecom"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kTemplates[] = {"{schema}://{token}", "{schema}://{token}/{targets}"};
constexpr std::string_view kChannels[] = {"wechat", "webhook", "cp", "mail", "sms"};
constexpr std::string_view kModeAlias[] = {"mode"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTokenSets[] = {"token"};
// The token pattern is repeated in parse_pushplus_url, so change both together.
constexpr ArgSpec kTokens[] = {
    {.key = "targets", .name = "Group Topics", .type = ArgType::List, .delim = "/"},
    {.key = "token",
     .name = "User Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]{32,64}$"},
};
constexpr ArgSpec kParams[] = {
    {.key = "channel",
     .name = "Channel",
     .type = ArgType::Choice,
     .default_value = "wechat",
     .values = kChannels,
     .aliases = kModeAlias,
     .inferred = true},
    {.key = "name", .name = "Webhook Name", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
    {.key = "topic", .type = ArgType::String, .sets = kToSets},
};

// Makes the error text from the reply. Code 903 with msg "bad" gives "PushPlus code=903: bad"; a
// reply with neither gives "PushPlus code=None: Unknown error". A msg that is not a string is
// ignored.
std::string describe_reply(const nlohmann::json& answer) {
  const auto code = reply_code(answer, CodeNumber::IntegerOnly);
  std::string msg = "Unknown error";
  if (answer.is_object())
    if (const auto m = answer.find("msg"); m != answer.end() && m->is_string())
      msg = m->get<std::string>();
  return fmt::format("PushPlus code={}: {}", code ? fmt::format("{}", *code) : std::string("None"),
                     msg);
}

PlanStep handle_pushplus_response(Result<HttpResponse> sent) {
  return check_code_reply(sent, 200, CodeNumber::IntegerOnly, describe_reply);
}

}  // namespace pushplus

constinit const ServiceDetails pushplus_details = {
    .id = "pushplus",
    .name = "Pushplus",
    .schemes = pushplus::kSchemes,
    .service_url = "https://www.pushplus.plus/",
    .constructor = construct_service<Pushplus, parse_pushplus_url>,
    .formats = pushplus::kFormats,
    .templates = pushplus::kTemplates,
    .tokens = pushplus::kTokens,
    .params = pushplus::kParams,
    .native_url = parse_pushplus_native_url,
    .title_maxlen = 200,
    .body_maxlen = 20000,
};

std::optional<std::string> parse_pushplus_native_url(std::string_view text) {
  static const Regex native =
      Regex::fixed(R"((?i)^https?://www\.pushplus\.plus/send(?:\?(?P<params>[^#]*))?$)");
  // The token must start a parameter, so "mytoken=abc" does not match.
  static const Regex token = Regex::fixed(R"((?i)(?:^|&)token=(?P<token>[a-z0-9_-]+))");
  const auto m = native.match_at(text);
  if (!m) return std::nullopt;
  const std::string_view params = m->matched(1) ? m->group(1) : std::string_view();
  const auto t = token.find(params);
  if (!t) return std::nullopt;
  return fmt::format("pushplus://{}/?{}", *t->named("token"), params);
}

Result<Pushplus> parse_pushplus_url(const ParsedUrl& url) {
  Pushplus pushplus;
  // A token in the query wins over the host.
  std::string token =
      arg_decoded(pushplus_details, url, "token").value_or(percent_decode(url.host));
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  for (const char* key : {"to", "topic"})
    if (const auto raw = query_value(url, key); raw && !raw->empty())
      for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  std::optional<std::string> channel = query_value_decoded(url, "mode");
  // channel overrides mode when both are given.
  if (const auto raw = query_value(url, "channel"); raw && !raw->empty())
    channel = percent_decode(*raw);
  std::optional<std::string> name = arg_decoded(pushplus_details, url, "name");
  if (url.user && !url.user->empty()) {
    if (!name) name = percent_decode(*url.user);
    if (!channel) channel = "webhook";
  }
  const auto checked = regex_check(token, R"(^[a-z0-9_-]{32,64}$)", "i");
  if (!checked)
    return std::unexpected(config_error(pushplus_details, "the Pushplus token is invalid"));
  if (!channel || channel->empty()) {
    pushplus.channel = url.schema == "wecom" ? "cp" : "wechat";
  } else {
    // Lowercased because the list is in lower case; "wecom" is accepted as another word for cp. An
    // unknown channel is an error, whereas a bad topic below is silently dropped.
    std::string lowered = utf8::to_ascii_lower(*channel);
    if (lowered == "wecom") lowered = "cp";
    if (std::find(std::begin(pushplus::kChannels), std::end(pushplus::kChannels), lowered) ==
        std::end(pushplus::kChannels))
      return std::unexpected(config_error(pushplus_details, "the Pushplus channel is not valid"));
    pushplus.channel = lowered;
  }
  static const Regex topic = Regex::fixed("(?i)^([a-z0-9_-]{1,50})$");
  // Duplicates are removed first, then topics that are not 1 to 50 letters, digits, "_" or "-" are
  // left out.
  for (auto& item : unique_items(targets))
    if (topic.match_at(item)) pushplus.topics.push_back(std::move(item));
  if (name && !name->empty()) pushplus.webhook = std::move(name);
  pushplus.token = Secret(*checked);
  return pushplus;
}

std::string Pushplus::debug() const {
  DebugStruct out("Pushplus");
  out.field("token", token)
      .field("channel", channel)
      .raw("topics", debug_list(topics))
      .field("webhook", webhook);
  return out.finish();
}

PlanStep Pushplus::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string_view template_value = message.body_format == BodyFormat::Html       ? "html"
                                          : message.body_format == BodyFormat::Markdown ? "markdown"
                                                                                        : "txt";
  // Makes the request for one topic; a null topic leaves the field out. content holds a
  // placeholder while the body text goes to json_body separately, and an empty title gets the same
  // placeholder.
  const auto request_for = [&](const std::string* topic) {
    nlohmann::json body = {
        {"token", token.expose()},
        {"title", message.title.empty() ? std::string(BODY_TEXT_PLACEHOLDER) : message.title},
        {"content", std::string(BODY_TEXT_PLACEHOLDER)},
        {"template", template_value},
        {"channel", channel}};
    if (topic) body["topic"] = *topic;
    // A webhook name given with another channel is kept in the object but not sent.
    if (channel == "webhook" && webhook) body["webhook"] = *webhook;
    OutgoingRequest request =
        new_request_with_agent(context, HttpMethod::Post, fmt::format("{}/send", kPushplusApiBase));
    request = json_body(std::move(request), body, message.body);
    return PlanStep::request(std::move(request), pushplus::handle_pushplus_response);
  };
  return steps_per_item(topics, request_for);
}

}  // namespace tidewing::services
