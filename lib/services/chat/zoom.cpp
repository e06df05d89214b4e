#include "services/chat/zoom.hpp"

#include <algorithm>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace zoom {

constexpr std::string_view kSchemes[] = {"zoom"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{webhook_id}/{token}"};
constexpr ArgSpec kTokens[] = {
    {.key = "token", .name = "Verification Token", .required = true, .secret = true},
    {.key = "webhook_id", .name = "Webhook ID", .required = true, .secret = true},
};
// The parser accepts a prefix of these words and takes the first match, so a new mode that shares
// its first letters with one of them would make the order matter.
constexpr std::string_view kModes[] = {"simple", "full"};
constexpr ArgSpec kParams[] = {
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "full",
     .values = kModes,
     .note = "`simple` sends `?format=message` with plain text"},
    kChatTokenArg,
};

}  // namespace zoom

constinit const ServiceDetails zoom_details = {
    .id = "zoom",
    .name = "Zoom",
    .schemes = zoom::kSchemes,
    .service_url = kZoomHomePage,
    .constructor = construct_service<Zoom, parse_zoom_url>,
    .formats = zoom::kFormats,
    .templates = zoom::kTemplates,
    .tokens = zoom::kTokens,
    .params = zoom::kParams,
    .native_url = parse_zoom_native_url,
    .title_maxlen = 250,
    .body_maxlen = 3750,
};

Result<Zoom> parse_zoom_url(const ParsedUrl& url) {
  const std::string id = percent_decode(url.host);
  const auto items = split_items(url.fullpath.value_or(""));
  std::optional<std::string> token;
  if (!items.empty()) token = items[0];
  // A token in the query replaces the one from the path; this is also how the token of a native
  // link gets in.
  if (auto given = query_value_decoded(url, "token")) token = std::move(given);
  const auto mode_text = arg_decoded(zoom_details, url, "mode");

  auto checked_id = regex_check(id, "^[A-Za-z0-9_-]+$", "i");
  if (!checked_id)
    return std::unexpected(config_error(
        zoom_details,
        "a Zoom webhook ID must be specified and contain only alphanumeric, hyphen, or "
        "underscore characters"));
  auto checked_token = token ? regex_check(*token, "\\s*[^\\s]+", "i") : std::nullopt;
  if (!checked_token)
    return std::unexpected(
        config_error(zoom_details, "a Zoom verification token must be specified"));

  // The default is read from kParams, so changing it there changes what a URL without a mode
  // means.
  std::string mode(arg_default(zoom_details, "mode"));
  if (mode_text) {
    const std::string wanted = utf8::to_ascii_lower(trim_text(*mode_text));
    // A prefix is enough: "S" is lowered to "s" and picks "simple", while "fuller" matches neither
    // word and fails. An empty text is a prefix of every word, so without the check it would
    // select "simple".
    const auto* found =
        std::find_if(std::begin(zoom::kModes), std::end(zoom::kModes),
                     [&](std::string_view v) { return !wanted.empty() && v.starts_with(wanted); });
    if (found == std::end(zoom::kModes))
      return std::unexpected(config_error(zoom_details, "the Zoom mode is invalid"));
    mode = *found;
  }

  Zoom zoom;
  zoom.webhook_id = std::move(*checked_id);
  zoom.token = std::move(*checked_token);
  zoom.full = mode == "full";
  return zoom;
}

std::optional<std::string> parse_zoom_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(
      R"((?i)^https?://(?:integrations\.zoom\.us/chat/webhooks/incomingwebhook|)"
      R"(inbots\.zoom\.us/incoming/hook)/(?P<webhook_id>[A-Za-z0-9_-]+)/?(?P<params>\?.*)?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("zoom://{}/{}", *m->named("webhook_id"), m->named("params").value_or(""));
}

std::string Zoom::debug() const {
  return DebugStruct("Zoom")
      .field("webhook_id", webhook_id)
      .field("token", token)
      .field("full", full)
      .finish();
}

PlanStep Zoom::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string endpoint =
      fmt::format("{}/{}", kZoomWebhookBase, percent_encode(webhook_id.expose()));
  if (full) {
    // The slot marks where the body belongs; the text itself goes to chat_post_step separately.
    json content = {{"body", json::array({{{"type", "message"}, {"text", body_text_slot()}}})}};
    // Without a title the head is left out instead of being sent empty.
    if (!message.title.empty()) content["head"] = {{"text", message.title}};
    const ChatPost post{
        .url = endpoint + "?format=full",
        .headers = {{"Authorization", token.expose()}, {"Content-Type", "application/json"}},
        .body = json{{"content", std::move(content)}},
        .accepted = kAccept200Or204,
    };
    return chat_post_step(post, message.body, context);
  }
  const ChatPost post{
      .url = endpoint + "?format=message",
      .headers = {{"Authorization", token.expose()}},
      .body = PlainTextBody{},
      .accepted = kAccept200Or204,
  };
  // Plain text has no head, so the title goes in front: "Disk" and "full" become "Disk: full".
  const std::string text =
      message.title.empty() ? message.body : fmt::format("{}: {}", message.title, message.body);
  return chat_post_step(post, text, context);
}

}  // namespace tidewing::services
