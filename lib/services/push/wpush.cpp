/*
 * Turns a wpush URL into a WPush value, and that value into JSON posts to the relay. A copied API
 * address is first rewritten by the native parser into the wpush form that parse_wpush_url reads.
 * That parser checks the key and channels and refuses a group beside topics, and build_plan relies
 * on it for the choice between the two. Each request carries handle_wpush_response, which judges
 * the reply by its code.
 */
#include "services/push/wpush.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/text_filters.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/code_reply.hpp"
#include "services/push/item_steps.hpp"

namespace tidewing::services {

namespace wpush {

constexpr std::string_view kKeyPattern = "^WPUSH[a-z0-9]{27}$";
// substr(1, 5) skips the ^ and takes WPUSH, so changing the prefix in only one of the two places
// stops the build. The parser matches the pattern in any case.
static_assert(kKeyPattern.substr(1, kWpushKeyPrefix.size()) == kWpushKeyPrefix);

constexpr std::string_view kSchemes[] = {"wpush"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}", "{schema}://{apikey}/{targets}"};
constexpr std::string_view kChannels[] = {"wechat",   "app",    "sms",         "mail",    "webhook",
                                          "dingtalk", "feishu", "wechat_work", "clawbot", "qqbot"};
constexpr std::string_view kKeySets[] = {"apikey"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kOptionAlias[] = {"option"};
constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
    {.key = "targets", .name = "Topics", .type = ArgType::List, .delim = "/"},
};
// The parser reads to, topic, topic_code, option and group by their literal names, so a new alias
// has to be added there as well as here.
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .type = ArgType::String, .sets = kKeySets},
    {.key = "channel",
     .name = "Channel",
     .type = ArgType::List,
     .values = kChannels,
     .delim = ", "},
    {.key = "group",
     .name = "Group / Option Code",
     .type = ArgType::String,
     .aliases = kOptionAlias},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "topic", .type = ArgType::String, .sets = kToSets},
    {.key = "topic_code", .type = ArgType::String, .sets = kToSets},
    {.key = "url", .name = "Click URL", .type = ArgType::String},
};

// Falls back to None and Unknown error for absent fields or an answer that is not an object.
// {"code":401,"message":"bad key"} gives WPUSH code=401: bad key, while a code sent as a string
// keeps its JSON quotes.
std::string describe_reply(const nlohmann::json& answer) {
  std::string code = "None", message = "Unknown error";
  if (answer.is_object()) {
    if (const auto c = answer.find("code"); c != answer.end()) code = c->dump();
    if (const auto m = answer.find("message"); m != answer.end())
      message = m->is_string() ? m->get<std::string>() : m->dump();
  }
  return fmt::format("WPUSH code={}: {}", code, message);
}

PlanStep handle_wpush_response(Result<HttpResponse> sent) {
  return check_code_reply(sent, 0, CodeNumber::IntegerOrFloat, describe_reply);
}

}  // namespace wpush

// constinit stops the build unless the whole record is a constant, so it is ready before any
// dynamic initialisation that reads it.
constinit const ServiceDetails wpush_details = {
    .id = "wpush",
    .name = "WPUSH",
    .schemes = wpush::kSchemes,
    .service_url = "https://wpush.cn/",
    .constructor = construct_service<WPush, parse_wpush_url>,
    .formats = wpush::kFormats,
    .templates = wpush::kTemplates,
    .tokens = wpush::kTokens,
    .params = wpush::kParams,
    .native_url = parse_wpush_native_url,
    .title_maxlen = 255,
    .body_maxlen = 10000,
};

std::optional<std::string> parse_wpush_native_url(std::string_view text) {
  static const Regex native =
      Regex::fixed(R"((?i)^https?://api\.wpush\.cn/api/v1/send(?:\?(?P<params>[^#\n]*))?\n?$)");
  // The name must start a parameter, so myapikey=x is not taken for the key. An address without a
  // query also ends here with none.
  static const Regex key = Regex::fixed(R"((?i)(?:^|&)apikey=(?P<apikey>[^&]+))");
  const auto m = native.match_at(text);
  if (!m) return std::nullopt;
  const std::string_view params = m->named("params").value_or("");
  const auto k = key.find(params);
  if (!k) return std::nullopt;
  return fmt::format("wpush://{}/?{}", percent_decode(*k->named("apikey")), params);
}

Result<WPush> parse_wpush_url(const ParsedUrl& url) {
  const std::string key =
      arg_decoded(wpush_details, url, "apikey").value_or(percent_decode(url.host));
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  // These add to the path's targets instead of replacing them: /a?to=b&topic=c gives a, b, c.
  // Duplicates go later, in unique_items.
  for (const char* name : {"to", "topic_code", "topic"})
    if (const auto raw = query_value(url, name); raw && !raw->empty())
      for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  const auto channel_text = arg_decoded(wpush_details, url, "channel");
  // A non-empty group replaces option: option=a&group=b gives b, while option=a&group= keeps a.
  std::optional<std::string> group = query_value_decoded(url, "option");
  if (const auto raw = query_value(url, "group"); raw && !raw->empty())
    group = percent_decode(*raw);
  const auto click_url = arg_decoded(wpush_details, url, "url");
  const auto checked = regex_check(key, wpush::kKeyPattern, "i");
  if (!checked) return std::unexpected(config_error(wpush_details, "the WPUSH API Key is invalid"));
  WPush wpush;
  wpush.apikey = Secret(*checked);
  if (!channel_text || channel_text->empty()) {
    wpush.channels = {"wechat"};
  } else {
    for (const auto& item : unique_items_of_text(*channel_text)) {
      std::string lowered = utf8::to_ascii_lower(item);
      if (std::find(std::begin(wpush::kChannels), std::end(wpush::kChannels), lowered) ==
          std::end(wpush::kChannels))
        return std::unexpected(
            config_error(wpush_details, fmt::format("the WPUSH channel ({}) is not valid", item)));
      // Duplicates must be dropped after lowering, since SMS and sms differ as text. With the sort
      // below, SMS,app,sms ends as app, sms whatever the order in the URL.
      push_unique(wpush.channels, lowered);
    }
    std::sort(wpush.channels.begin(), wpush.channels.end());
  }
  wpush.topics = unique_items(targets);
  wpush.group = nonblank_text(std::move(group));
  wpush.click_url = nonblank_text(click_url);
  // One post carries a topic or an option, not both, so a group beside topics would be lost
  // silently in build_plan. The URL is refused instead.
  if (wpush.group && !wpush.topics.empty())
    return std::unexpected(config_error(
        wpush_details, "the WPUSH option/group cannot be combined with topic targets"));
  return wpush;
}

std::string WPush::debug() const {
  DebugStruct out("WPush");
  out.field("apikey", apikey)
      .raw("channels", debug_list(channels))
      .raw("topics", debug_list(topics));
  out.field("group", group).field("click_url", click_url);
  return out.finish();
}

PlanStep WPush::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::string channel;
  for (const auto& c : channels) channel += (channel.empty() ? "" : ",") + c;
  const std::string url = fmt::format("{}/api/v1/send", kWpushApiBase);
  // With no topics the callback gets a null pointer and makes the one post to the account; group
  // can only be sent then.
  return steps_per_item(topics, [&](const std::string* topic) {
    nlohmann::json body = {{"apikey", apikey.expose()},
                           {"title", message.title.empty() ? message.body : message.title},
                           {"content", message.body},
                           {"channel", channel}};
    if (click_url) body["url"] = *click_url;
    if (topic)
      body["topic_code"] = *topic;
    else if (group)
      body["option"] = *group;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "X-API-Key", apikey.expose());
    // Drawn inside the callback, so posts of the same text to two topics carry different keys.
    request = append_header(std::move(request), "X-Idempotency-Key", context.env->random_uuid());
    request = json_value_body(std::move(request), body);
    return PlanStep::request(std::move(request), wpush::handle_wpush_response);
  });
}

}  // namespace tidewing::services
