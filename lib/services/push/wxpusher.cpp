/*
 * Sends one JSON message to a set of user ids and topic ids. parse_wxpusher_url gathers targets
 * from the path, the to parameter and sometimes the host, checks the token, and sorts the targets
 * into users and topics by their shape. What fits neither is dropped with a warning, which can
 * leave both lists empty; the parser accepts that and build_plan turns it into a failed step.
 * Otherwise both lists go out in a single request, and its reply is checked by
 * handle_wxpusher_response.
 */
#include "services/push/wxpusher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/push/code_reply.hpp"

namespace tidewing::services {

namespace wxpusher {

constexpr std::string_view kTokenPattern = "^AT_[^\\s]+$";
// Offset 1 skips the ^, so the prefix is compared with the literal start of the pattern and the
// two cannot drift apart.
static_assert(kTokenPattern.substr(1, kWxpusherTokenPrefix.size()) == kWxpusherTokenPrefix);

constexpr std::string_view kSchemes[] = {"wxpusher"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_topic", "target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "target_topic", .name = "Target Topic", .type = ArgType::Int},
    {.key = "target_user",
     .name = "Target User ID",
     .type = ArgType::String,
     .pattern = "^UID_[^\\s]+$"},
    targets_arg(kTargetGroup, true),
    {.key = "token",
     .name = "App Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
// Giving the token as a parameter frees the host to name a target; parse_wxpusher_url handles both
// layouts.
constexpr ArgSpec kParams[] = {
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
};
constexpr std::string_view kLog = "tidewing::services::wxpusher";

// The status and the code in the body must both agree: a 200 reply whose code is 1001 is not
// accepted.
bool wxpusher_accepted(const HttpResponse& response, const nlohmann::json& answer) {
  return response.status == 200 && reply_code(answer, CodeNumber::IntegerOnly) == 1000;
}

// Gives none unless msg is a non-empty string. {"code":1001,"msg":"bad token"} gives WxPusher
// code=1001: bad token, and a reply without a usable code shows None in its place.
std::optional<std::string> describe_reply(const HttpResponse&, const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto msg = answer.find("msg");
  if (msg == answer.end() || !msg->is_string() || msg->get_ref<const std::string&>().empty())
    return std::nullopt;
  const auto code = reply_code(answer, CodeNumber::IntegerOnly);
  return fmt::format("WxPusher code={}: {}", code ? fmt::format("{}", *code) : std::string("None"),
                     msg->get<std::string>());
}

PlanStep handle_wxpusher_response(Result<HttpResponse> sent) {
  return check_json_reply(sent, wxpusher_accepted, describe_reply);
}

}  // namespace wxpusher

constinit const ServiceDetails wxpusher_details = {
    .id = "wxpusher",
    .name = "WxPusher",
    .schemes = wxpusher::kSchemes,
    .service_url = "https://wxpusher.zjiecode.com/",
    .constructor = construct_service<WxPusher, parse_wxpusher_url>,
    .formats = wxpusher::kFormats,
    .templates = wxpusher::kTemplates,
    .tokens = wxpusher::kTokens,
    .params = wxpusher::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<WxPusher> parse_wxpusher_url(const ParsedUrl& url) {
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  std::string token;
  if (const auto raw = query_value(url, "token"); raw && !raw->empty()) {
    token = percent_decode(*raw);
    for (auto& item : split_items(url.host)) targets.push_back(std::move(item));
  } else {
    token = percent_decode(url.host);
  }
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  // A bad token refuses the whole URL, while a bad target further down costs only that target.
  const auto checked = regex_check(token, wxpusher::kTokenPattern, "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(wxpusher_details.name, "an invalid WxPusher App Token was specified"));
  WxPusher wx;
  wx.token = Secret(*checked);
  // User ids match in any case but keep their spelling; the named group leaves out surrounding
  // whitespace.
  static const Regex user = Regex::fixed(R"((?i)^\s*(?P<full>UID_[^\s]+)\s*$)");
  // The first digit is 1 to 9, so 0 and 012 are refused. Up to 21 digits pass, more than 64 bits
  // can hold, so the conversion still has to check the range.
  static const Regex topic = Regex::fixed(R"(^\s*(?P<topic>[1-9][0-9]{0,20})\s*$)");
  for (const auto& item : unique_items(targets)) {
    if (const auto u = user.match_at(item)) {
      wx.users.emplace_back(*u->named("full"));
      continue;
    }
    if (const auto t = topic.match_at(item)) {
      const std::string_view digits = *t->named("topic");
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // 99999999999999999999 passes the pattern but is above 18446744073709551615, so from_chars
      // reports an error and the item falls through to the warning.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        wx.topics.push_back(id);
        continue;
      }
    }
    service_warning(wxpusher::kLog, "WxPusher: dropped invalid user/topic specified");
  }
  return wx;
}

std::string WxPusher::debug() const {
  DebugStruct out("WxPusher");
  // Joined by hand because the ids are numbers: 12 and 7 give [12, 7], and no topics give [].
  std::string topic_list = "[";
  for (std::size_t i = 0; i < topics.size(); ++i)
    topic_list += fmt::format("{}{}", i ? ", " : "", topics[i]);
  out.field("token", token).raw("users", debug_list(users)).raw("topics", topic_list + "]");
  return out.finish();
}

PlanStep WxPusher::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (users.empty() && topics.empty())
    return PlanStep::failed(
        NotifyError::service("WxPusher: there are no valid users or topics to notify"));
  // A format other than Html or Markdown goes out as 1, including one added to BodyFormat later
  // without a case here.
  const int content_type = message.body_format == BodyFormat::Html       ? 2
                           : message.body_format == BodyFormat::Markdown ? 3
                                                                         : 1;
  // Integer topics make topicIds an array of JSON numbers, and an unused list is still sent as [].
  // content holds only a placeholder; the text goes to json_body separately.
  const nlohmann::json body = {{"appToken", token.expose()},
                               {"content", std::string(BODY_TEXT_PLACEHOLDER)},
                               {"summary", message.title},
                               {"contentType", content_type},
                               {"topicIds", topics},
                               {"uids", users},
                               {"url", nullptr}};
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/api/send/message", kWxpusherApiBase));
  request = append_header(std::move(request), "Accept", "application/json");
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(std::move(request), wxpusher::handle_wxpusher_response);
}

}  // namespace tidewing::services
