/*
 * Posts a notification to one of two endpoints, chosen by the kind of credential: an account
 * token, or a key that is itself part of the address. parse_youlmk_url checks the credential and
 * resolves priorities to full words, one for each message type and optionally a fixed one that
 * overrides them. build_plan picks among these by the type of the message. The native parser only
 * rewrites a copied key address, leaving the exact check of the key to parse_youlmk_url.
 */
#include "services/push/youlmk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"

namespace tidewing::services {

namespace youlmk {

constexpr std::string_view kTokenPattern = "^(?:ylm_[a-z0-9]{32}|k_[a-z0-9]{14})$";
// Offset 4 skips ^(?: and lands on ylm_. The second offset adds ylm_, [a-z0-9], {32} and the bar:
// 4 + 4 + 8 + 4 + 1 = 21, where k_ begins. Editing the first alternative shifts it.
static_assert(kTokenPattern.substr(4, kYoulmkTokenPrefix.size()) == kYoulmkTokenPrefix);
static_assert(kTokenPattern.substr(21, kYoulmkKeyPrefix.size()) == kYoulmkKeyPrefix);

constexpr std::string_view kSchemes[] = {"youlmk"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}"};
constexpr std::string_view kWords[] = {"low", "normal", "high", "critical"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "token",
     .name = "Token or Key",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = kTokenPattern},
};
// The four message types have a default word but priority has none, so leaving it out keeps the
// choice by type in force.
constexpr ArgSpec kParams[] = {
    {.key = "failure",
     .name = "Failure Priority",
     .type = ArgType::Choice,
     .default_value = "high",
     .values = kWords},
    {.key = "group", .name = "Group", .type = ArgType::String},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "no"},
    {.key = "info",
     .name = "Info Priority",
     .type = ArgType::Choice,
     .default_value = "normal",
     .values = kWords},
    {.key = "priority", .name = "Priority", .type = ArgType::Choice, .values = kWords},
    {.key = "success",
     .name = "Success Priority",
     .type = ArgType::Choice,
     .default_value = "normal",
     .values = kWords},
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
    {.key = "url", .name = "Link", .type = ArgType::String},
    {.key = "url_label", .name = "Link Label", .type = ArgType::String},
    {.key = "warning",
     .name = "Warning Priority",
     .type = ArgType::Choice,
     .default_value = "high",
     .values = kWords},
};
// The order matters: position i fills priority_map[i], and build_plan indexes that array with the
// numeric value of notify_type. Reordering one side alone would send the wrong priority.
constexpr std::string_view kTypeKeys[] = {"info", "success", "warning", "failure"};

NotifyError priority_error() {
  return NotifyError::config(youlmk_details.name, "an invalid YouLMK priority was specified");
}
}  // namespace youlmk

constinit const ServiceDetails youlmk_details = {
    .throttle = std::chrono::milliseconds(1000),
    .id = "youlmk",
    .name = "YouLMK",
    .schemes = youlmk::kSchemes,
    .service_url = "https://youlmk.com/",
    .constructor = construct_service<YouLmk, parse_youlmk_url>,
    .formats = youlmk::kFormats,
    .templates = youlmk::kTemplates,
    .tokens = youlmk::kTokens,
    .params = youlmk::kParams,
    .native_url = parse_youlmk_native_url,
    .title_maxlen = 120,
    .body_maxlen = 2000,
};

std::optional<std::string> parse_youlmk_native_url(std::string_view text) {
  // The params group includes its own question mark and can be appended as it stands; a bare ?
  // with nothing after it does not match.
  static const Regex native = Regex::fixed(
      R"((?i)^https?://(?:www\.)?youlmk\.com/k/(?P<key>k_[a-z0-9]+)/?(?P<params>\?.+)?$)");
  const auto m = native.match_at(text);
  if (!m) return std::nullopt;
  return fmt::format("youlmk://{}/{}", *m->named("key"), m->named("params").value_or(""));
}

// The text is trimmed and lowered first because the table is lower case. Callers copy the returned
// view into a std::string.
std::optional<std::string_view> youlmk_priority_word(std::string_view text) {
  const std::string value = utf8::to_ascii_lower(trim_text(text));
  return prefix_lookup_word(youlmk::kWords, value, {.direction = PrefixDirection::ValueStartsKey});
}

Result<YouLmk> parse_youlmk_url(const ParsedUrl& url) {
  const std::string token =
      arg_decoded(youlmk_details, url, "token").value_or(percent_decode(url.host));
  const auto checked = regex_check(token, youlmk::kTokenPattern, "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(youlmk_details.name, "an invalid YouLMK token or key was specified"));
  YouLmk lmk;
  lmk.token = Secret(*checked);
  if (const auto fixed = arg_decoded(youlmk_details, url, "priority")) {
    const auto word = youlmk_priority_word(*fixed);
    if (!word) return std::unexpected(youlmk::priority_error());
    lmk.priority = std::string(*word);
  }
  // The bound must equal the length of kTypeKeys. Every slot gets a word or the URL is refused;
  // the defaults make the map normal, normal, high, high.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto word = youlmk_priority_word(arg_text(youlmk_details, url, youlmk::kTypeKeys[i]));
    if (!word) return std::unexpected(youlmk::priority_error());
    lmk.priority_map[i] = std::string(*word);
  }
  lmk.link = arg_decoded(youlmk_details, url, "url");
  // A long label is cut, not refused. A plain substr(0, 24) could split a multi-byte character.
  if (auto label = arg_decoded(youlmk_details, url, "url_label"))
    lmk.url_label = std::string(utf8::prefix(*label, 24));
  lmk.group = arg_decoded(youlmk_details, url, "group");
  lmk.include_image = arg_flag(youlmk_details, url, "image");
  return lmk;
}

std::string YouLmk::debug() const {
  DebugStruct out("YouLmk");
  out.field("token", token)
      .field("priority", priority)
      .raw("priority_map", debug_list(priority_map));
  out.field("link", link)
      .field("url_label", url_label)
      .field("group", group)
      .field("include_image", include_image);
  return out.finish();
}

PlanStep YouLmk::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The token pattern ignores case, so this test must too: with an exact comparison a YLM_ token
  // would be taken for a key and put in the address.
  const bool account = utf8::istarts_with(token.expose(), kYoulmkTokenPrefix);
  const std::string url = account ? fmt::format("https://{}/v1/notify", kYoulmkHost)
                                  : fmt::format("https://{}/k/{}", kYoulmkHost, token.expose());
  // An untitled message takes the app description, or the app id if that is empty too.
  const std::string& title = !message.title.empty()            ? message.title
                             : !context.asset.app_desc.empty() ? context.asset.app_desc
                                                               : context.asset.app_id;
  // A fixed priority wins over the one for the type. With none set, index 2 gives the warning
  // word, high by default.
  nlohmann::json body = {
      {"title", title},
      {"body", std::string(BODY_TEXT_PLACEHOLDER)},
      {"priority", priority.value_or(priority_map[static_cast<int>(message.notify_type)])}};
  // The label depends on the link: url_label without url stays in the object but is not sent.
  if (link) {
    body["url"] = *link;
    if (url_label) body["url_label"] = *url_label;
  }
  if (group) body["group"] = *group;
  // When no image address is found the field is left out and the message still goes.
  if (include_image)
    if (auto image = asset_image_url(context.asset, message.notify_type, 3))
      body["image"] = std::move(*image);
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
  // A key is already in the address, so only an account token needs the header.
  if (account) request = bearer_auth(std::move(request), token.expose());
  request = json_body(std::move(request), body, message.body);
  // static gives the array storage that outlives this call, as the returned step does. No response
  // handler is passed, so this code does not look at the reply's body.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
