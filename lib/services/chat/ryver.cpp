#include "services/chat/ryver.hpp"

#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/text_filters.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace ryver {

constexpr std::string_view kSchemes[] = {"ryver"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{organization}/{token}",
                                           "{schema}://{botname}@{organization}/{token}"};
// Written in capitals, but parse_ryver_url passes "i" to each check, so small letters match too.
constexpr std::string_view kOrganizationPattern = "^[A-Z0-9_-]{3,32}$";
constexpr std::string_view kTokenPattern = "^[A-Z0-9]{15}$";
constexpr std::string_view kModes[] = {"slack", "ryver"};
constexpr ArgSpec kTokens[] = {
    kChatBotnameArg,
    {.key = "organization",
     .name = "Organization",
     .required = true,
     .pattern = kOrganizationPattern},
    {.key = "token", .name = "Token", .required = true, .secret = true, .pattern = kTokenPattern},
};
constexpr ArgSpec kParams[] = {
    kChatImageArg,
    {.key = "mode",
     .name = "Webhook Mode",
     .type = ArgType::Choice,
     .default_value = "ryver",
     .values = kModes},
};

}  // namespace ryver

constinit const ServiceDetails ryver_details = {
    .id = "ryver",
    .name = "Ryver",
    .schemes = ryver::kSchemes,
    .service_url = kRyverHomePage,
    .constructor = construct_service<Ryver, parse_ryver_url>,
    .formats = ryver::kFormats,
    .templates = ryver::kTemplates,
    .tokens = ryver::kTokens,
    .params = ryver::kParams,
    .native_url = parse_ryver_native_url,
    .title_maxlen = 250,
    .body_maxlen = 1000,
};

Result<Ryver> parse_ryver_url(const ParsedUrl& url) {
  const auto items = split_items(url.fullpath.value_or(""));
  // The token is the first path item. A URL without a path gives an empty string here, which the
  // 15-character pattern refuses, so both cases end in the same error.
  auto token = regex_check(items.empty() ? std::string() : items[0], ryver::kTokenPattern, "i");
  if (!token)
    return std::unexpected(config_error(ryver_details, "an invalid Ryver API Token was specified"));
  auto organization = regex_check(percent_decode(url.host), ryver::kOrganizationPattern, "i");
  if (!organization)
    return std::unexpected(
        config_error(ryver_details, "an invalid Ryver Organization was specified"));

  Ryver ryver;
  // A missing mode keeps the record's default, Ryver. A given one must be the whole word in any
  // letter case.
  if (const auto mode = arg_raw(ryver_details, url, "mode")) {
    const std::string word = utf8::to_ascii_lower(*mode);
    if (word == "slack")
      ryver.mode = RyverMode::Slack;
    else if (word != "ryver")
      return std::unexpected(
          config_error(ryver_details, "the Ryver webhook mode specified is invalid"));
  }
  ryver.token = std::move(*token);
  ryver.organization = std::move(*organization);
  if (url.user) ryver.user = percent_decode(*url.user);
  ryver.include_image = arg_flag_or_false(ryver_details, url, "image");
  return ryver;
}

std::optional<std::string> parse_ryver_native_url(std::string_view text) {
  static const Regex re =
      Regex::fixed(R"((?i)^https?://(?P<org>[A-Z0-9_-]+)\.ryver\.com/application/webhook/)"
                   R"((?P<token>[A-Z0-9]+)/?(?P<params>\?.+)?\n?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("ryver://{}/{}/{}", *m->named("org"), *m->named("token"),
                     m->named("params").value_or(""));
}

std::string Ryver::debug() const {
  return DebugStruct("Ryver")
      .field("organization", organization)
      .field("token", token)
      .field("user", user)
      .raw("mode", mode == RyverMode::Slack ? "Slack" : "Ryver")
      .field("include_image", include_image)
      .finish();
}

PlanStep Ryver::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::string title = message.title;
  std::string body = message.body;
  if (mode == RyverMode::Slack) {
    // Title and body are escaped before they are joined, so the asterisks and line break added
    // below stay as written. Either one failing stops the whole send.
    auto escaped_title = escape_html_newlines(title);
    auto escaped_body = escape_html_newlines(body);
    if (!escaped_title || !escaped_body)
      return PlanStep::failed(
          NotifyError::invalid_message("unsupported formatting sequence in message"));
    title = std::move(*escaped_title);
    body = std::move(*escaped_body);
  }
  const auto avatar =
      include_image ? asset_image_url(context.asset, message.notify_type, 1) : std::nullopt;
  // An empty title leaves the body alone; "Disk" and "full" become "**Disk**", a line break and
  // "full".
  const std::string text = title.empty() ? body : fmt::format("**{}**\r\n{}", title, body);
  const ChatPost post{
      .url = fmt::format("https://{}.{}/application/webhook/{}", organization, kRyverDomain,
                         token.expose()),
      .body = json{{"body", body_text_slot()},
                   {"createSource",
                    {{"displayName", text_or_null(user)}, {"avatar", text_or_null(avatar)}}}},
  };
  return chat_post_step(post, text, context);
}

}  // namespace tidewing::services
