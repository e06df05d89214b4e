/*
 * Parses a DingTalk URL into a token, an optional secret and a list of phone numbers, and turns a
 * message into one POST to the robot endpoint. parse_dingtalk_url does the checking up front, so
 * build_plan can use the stored fields as they are. The message format picks between a markdown
 * and a text body, and the phone numbers travel in the same body as mentions. When a secret is
 * stored, the request also gains a timestamp and a signature made from it.
 */
#include "services/messenger/dingtalk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/regex.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace dingtalk {

constexpr std::string_view kLog = "tidewing::services::dingtalk";
constexpr std::string_view kSchemes[] = {"dingtalk"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{token}/", "{schema}://{token}/{targets}/",
                                           "{schema}://{secret}@{token}/",
                                           "{schema}://{secret}@{token}/{targets}/"};
constexpr std::string_view kTargetGroup[] = {"target_phone_no"};
constexpr std::string_view kSecretSets[] = {"secret"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    {.key = "secret",
     .name = "Secret",
     .type = ArgType::String,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
    {.key = "target_phone_no", .name = "Target Phone No", .type = ArgType::String},
    targets_arg(kTargetGroup),
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "secret", .type = ArgType::String, .sets = kSecretSets},
    kMessengerToArg,
    kMessengerTokenArg,
}};
constexpr std::uint16_t kAccepted[] = {200};

// The pattern is compiled on the first call and reused afterwards. It accepts an optional plus
// followed by digits, blanks, brackets, plus and minus signs, so punctuation passes here and is
// removed by the caller.
const Regex& phone_pattern() {
  static const Regex pattern = Regex::fixed(R"(^\+?(?P<phone>[0-9\s)(+-]+)\s*$)");
  return pattern;
}

// The title as one line of words, without leading "#", "-" and blanks.
std::string markdown_title(std::string_view title) {
  std::string words;
  // A blank is only remembered, and written once the next word begins. Runs of blanks therefore
  // shrink to one space, and blanks at either end vanish.
  bool gap = false;
  for (const char c : title) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = !words.empty();
      continue;
    }
    if (gap) words += ' ';
    gap = false;
    words += c;
  }
  // Markers are stripped after the blanks are joined: "## - Disk  full" first becomes "## - Disk
  // full" and then "Disk full". A title made only of markers gives an empty string.
  const auto start = words.find_first_not_of("#- ");
  return start == std::string::npos ? std::string() : words.substr(start);
}

}  // namespace dingtalk

constinit const ServiceDetails dingtalk_details = {
    .id = "dingtalk",
    .name = "DingTalk",
    .schemes = dingtalk::kSchemes,
    .service_url = "https://www.dingtalk.com/",
    .constructor = construct_service<DingTalk, parse_dingtalk_url>,
    .formats = dingtalk::kFormats,
    .templates = dingtalk::kTemplates,
    .tokens = dingtalk::kTokens,
    .params = dingtalk::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Query values override the host token and the user secret, while "to" adds its numbers to those
// from the path. A bad token or secret rejects the URL, but a bad phone number is just dropped
// with a warning, so the target list may end up empty.
Result<DingTalk> parse_dingtalk_url(const ParsedUrl& url) {
  std::string token = percent_decode(url.host);
  std::optional<std::string> secret;
  // An empty user counts as no secret, which leaves the request unsigned unless the query supplies
  // one.
  if (url.user && !url.user->empty()) secret = *url.user;
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (const auto value = query_value(url, "token"); value && !value->empty())
    token = percent_decode(*value);
  if (const auto value = query_value(url, "secret"); value && !value->empty())
    secret = percent_decode(*value);
  if (const auto value = query_value(url, "to"); value && !value->empty())
    for (auto& item : split_items(*value)) items.push_back(std::move(item));

  DingTalk out;
  const auto checked = regex_check(token, "^[a-z0-9]+$", "i");
  if (!checked)
    return std::unexpected(
        config_error(dingtalk_details, "an invalid DingTalk API Token was specified"));
  out.token = *checked;
  // A secret that is given but malformed is an error; it is not ignored, as that would send the
  // message unsigned.
  if (secret) {
    const auto checked_secret = regex_check(*secret, "^[a-z0-9]+$", "i");
    if (!checked_secret)
      return std::unexpected(
          config_error(dingtalk_details, "an invalid DingTalk Secret was specified"));
    out.secret = Secret(*checked_secret);
  }
  for (const auto& target : unique_items(items)) {
    std::string digits;
    if (const auto match = dingtalk::phone_pattern().match_at(target)) {
      const std::string_view phone = *match->named("phone");
      for (const char c : phone)
        if (c >= '0' && c <= '9') digits += c;
    }
    // This also catches targets that did not match the pattern, as their digits stay empty. "+1
    // (555) 123-4567" yields 11 digits and is kept, while "555-123-4567" yields 10 and is dropped.
    if (digits.size() < 11 || digits.size() > 14) {
      service_warning(dingtalk::kLog, "DingTalk: dropped invalid phone # specified");
      continue;
    }
    out.targets.push_back(std::move(digits));
  }
  return out;
}

std::string DingTalk::debug() const {
  return DebugStruct("DingTalk")
      .field("token", token)
      .raw("secret", debug_optional(secret))
      .raw("targets", debug_list(targets))
      .finish();
}

// The secret serves twice, as the HMAC key and as the second line of the signed text. The
// timestamp must be the very string sent with the request, or the signature will not match.
std::string dingtalk_signature(std::string_view timestamp, std::string_view secret) {
  return base64_encode(hmac_sha256(secret, fmt::format("{}\n{}", timestamp, secret)));
}

PlanStep DingTalk::build_plan(const PreparedMessage& message, const SendContext& context) const {
  json body = {{"at", {{"atMobiles", targets}, {"isAtAll", false}}}};
  if (message.body_format == BodyFormat::Markdown) {
    // The title is reduced to one line because it becomes a "# " heading, where a line break would
    // push the rest into the body. If nothing is left, the app id fills the title field and the
    // text is the body alone.
    const std::string title = dingtalk::markdown_title(message.title);
    body["msgtype"] = "markdown";
    body["markdown"] = {
        {"title", title.empty() ? context.asset.app_id : title},
        {"text", title.empty() ? message.body : fmt::format("# {}\n{}", title, message.body)}};
  } else {
    body["msgtype"] = "text";
    body["text"] = {{"content", message.title.empty()
                                    ? message.body
                                    : fmt::format("{}\r\n{}", message.title, message.body)}};
  }
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post,
      fmt::format("{}/robot/send?access_token={}", kDingTalkApiBase, token.expose()));
  request = json_value_body(std::move(request), body);
  if (secret) {
    // Read once and kept as a string, so that the query parameter and the signature carry the same
    // milliseconds.
    const std::string timestamp =
        fmt::format("{}", static_cast<std::uint64_t>(context.env->unix_millis()));
    request = add_query(
        std::move(request),
        {{"timestamp", timestamp}, {"sign", dingtalk_signature(timestamp, secret->expose())}});
  }
  return status_list_step(std::move(request), dingtalk::kAccepted);
}

}  // namespace tidewing::services
