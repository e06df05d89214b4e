/*
 * Sends a message to Webex through an incoming webhook or as a bot. The parser picks one of the
 * two from the URL and stores it in the `mode` variant; the body limit, the debug text and the
 * plan then branch on which alternative is held. A webhook gives one JSON post. A bot gives one
 * labelled step per room, either a JSON post or, when the message has attachments, a sequence of
 * multipart posts.
 */
#include "services/chat/webexteams.hpp"

#include "base/overloaded.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace webexteams {

constexpr std::string_view kSchemes[] = {"wxteams", "webex"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{token}",
                                           "{schema}://{access_token}/{targets}"};
// Applied with the "i" flag, so upper-case letters pass too. It also tells a webhook from a bot
// when the URL names no mode, so widening it changes which URLs count as webhooks.
constexpr std::string_view kWebhookPattern = "^[a-z0-9]{80,160}$";
constexpr std::string_view kModes[] = {"webhook", "bot"};
constexpr ArgSpec kTokens[] = {
    {.key = "access_token", .name = "Bot Access Token", .required = true, .secret = true},
    {.key = "targets", .name = "Room IDs", .type = ArgType::List, .delim = "/"},
    {.key = "token",
     .name = "Webhook Token",
     .required = true,
     .secret = true,
     .pattern = kWebhookPattern},
};
constexpr ArgSpec kParams[] = {
    {.key = "mode", .name = "Mode", .type = ArgType::Choice, .values = kModes},
    kChatToArg,
    kChatTokenArg,
};

NotifyError invalid_webhook_token() {
  return config_error(webexteams_details, "the Webex Teams webhook token specified is invalid");
}

// Builds one post per attachment for a single room. The body travels with the first post alone, so
// three attachments give three posts and the text appears once. The caller must pass at least one
// attachment: an empty list would give an empty sequence and drop the body.
PlanStep room_with_attachments(const OutgoingRequest& base, const std::string& room,
                               std::string_view body_key, const PreparedMessage& message,
                               const SendContext& context) {
  std::vector<PlanStep> posts;
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& attachment = message.attachments[i];
    MultipartForm form = new_multipart_form(*context.env);
    form = add_form_part(std::move(form), "roomId", std::nullopt, std::nullopt, room);
    if (i == 0)
      form = add_form_part(std::move(form), body_key, std::nullopt, std::nullopt, message.body);
    const std::string name = attachment_file_name(attachment, i, "dat");
    form = add_form_part(std::move(form), "files", name, attachment.mime, attachment.data);
    // The base request is cloned because each attachment needs the same URL and authorization
    // header with a form of its own.
    posts.push_back(PlanStep::request(
        expect_status(multipart_body(clone_request(base), std::move(form)), kAccept200)));
  }
  return PlanStep::sequence(std::move(posts));
}

}  // namespace webexteams

constinit const ServiceDetails webexteams_details = {
    .id = "webexteams",
    .name = "Cisco Webex Teams",
    .schemes = webexteams::kSchemes,
    .service_url = kWebexHomePage,
    .constructor = construct_service<WebexTeams, parse_webexteams_url>,
    .formats = webexteams::kFormats,
    .templates = webexteams::kTemplates,
    .tokens = webexteams::kTokens,
    .params = webexteams::kParams,
    .native_url = parse_webexteams_native_url,
    .title_maxlen = 0,
    .body_maxlen = 1000,
    .attachments = true,
};

Result<WebexTeams> parse_webexteams_url(const ParsedUrl& url) {
  const ServiceDetails& d = webexteams_details;
  const auto mode = arg_decoded(d, url, "mode");
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value_decoded(url, "to"))
    for (auto& item : split_items(*to)) targets.push_back(std::move(item));
  // An explicit token argument wins over the host part of the URL.
  const std::string token = arg_decoded(d, url, "token").value_or(percent_decode(url.host));

  bool webhook = false;
  // Webhook is tried first, so an empty mode, being a prefix of both words, would select it. "b"
  // gives bot, and "hook" is an error.
  if (mode) {
    // A prefix of a mode word selects it; case matters.
    if (std::string_view("webhook").starts_with(*mode))
      webhook = true;
    else if (!std::string_view("bot").starts_with(*mode))
      return std::unexpected(
          config_error(webexteams_details, "the Webex Teams mode specified is invalid"));
  } else {
    if (token.empty()) return std::unexpected(webexteams::invalid_webhook_token());
    // Both conditions count: a 100-letter token alone means webhook, while the same token followed
    // by a room ID means bot.
    webhook = targets.empty() && regex_check(token, webexteams::kWebhookPattern, "i").has_value();
  }

  WebexTeams service;
  if (webhook) {
    // With an explicit webhook mode the token has not been matched yet, so it is checked here.
    // Room IDs in the URL are dropped in this mode.
    auto checked = regex_check(token, webexteams::kWebhookPattern, "i");
    if (!checked) return std::unexpected(webexteams::invalid_webhook_token());
    service.mode = WebexTeams::Webhook{std::move(*checked)};
    return service;
  }
  if (token.empty())
    return std::unexpected(
        config_error(webexteams_details, "a Webex Teams bot access token must be specified"));
  // Repeated room IDs are removed so that no room gets the message twice. An empty list is
  // accepted here and fails later, in build_plan.
  service.mode = WebexTeams::Bot{token, unique_items(targets)};
  return service;
}

std::optional<std::string> parse_webexteams_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(
      R"((?i)^https?://(?:api\.ciscospark\.com|webexapis\.com)/v[1-9][0-9]*/webhooks/incoming/)"
      R"((?P<token>[A-Z0-9_-]+)/?(?P<params>\?.+)?\n?$)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  return fmt::format("wxteams://{}/{}", *m->named("token"), m->named("params").value_or(""));
}

std::string WebexTeams::debug() const {
  return std::visit(overloaded{
                        [](const Webhook& hook) {
                          return DebugStruct("Webhook").field("token", hook.token).finish();
                        },
                        [](const Bot& bot) {
                          return DebugStruct("Bot")
                              .field("access_token", bot.access_token)
                              .raw("targets", debug_list(bot.targets))
                              .finish();
                        },
                    },
                    mode);
}

std::optional<MessageLimits> WebexTeams::limits_override(std::string_view, std::string_view,
                                                         BodyFormat, const SendContext&) const {
  // For a webhook, nullopt leaves the record's limit of 1000 in force.
  if (!std::holds_alternative<Bot>(mode)) return std::nullopt;
  return MessageLimits{.title_maxlen = 0, .body_maxlen = kWebexBotBodyLimit};
}

PlanStep WebexTeams::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string_view body_key =
      message.body_format == BodyFormat::Markdown ? "markdown" : "text";
  if (const auto* hook = std::get_if<Webhook>(&mode)) {
    const ChatPost post{
        .url = fmt::format("{}/{}", kWebexWebhookBase, hook->token.expose()),
        .headers = {{"Content-Type", "application/json"}},
        .body = json{{body_key, body_text_slot()}},
        .accepted = kAccept200Or204,
    };
    return chat_post_step(post, message.body, context);
  }
  const Bot& bot = std::get<Bot>(mode);
  // Checked before any step is built, since a plan over no rooms would have nothing to send.
  if (bot.targets.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("Webex Teams Bot mode has no room IDs to notify"));
  const HeaderList authorization = {
      {"Authorization", fmt::format("Bearer {}", bot.access_token.expose())}};
  return PlanStep::all(labelled_target_steps(bot.targets, [&](const std::string& room) {
    if (!message.attachments.empty()) {
      // The base carries no Content-Type, because the multipart body needs one that names its
      // boundary; the JSON type is added only on the path below.
      const OutgoingRequest base =
          append_header(new_request_with_agent(context, HttpMethod::Post, kWebexMessagesUrl),
                        authorization[0].first, authorization[0].second);
      return webexteams::room_with_attachments(base, room, body_key, message, context);
    }
    ChatPost post{
        .url = std::string(kWebexMessagesUrl),
        .headers = authorization,
        .body = json{{"roomId", room}, {body_key, body_text_slot()}},
    };
    post.headers.emplace_back("Content-Type", "application/json");
    return chat_post_step(post, message.body, context);
  }));
}

}  // namespace tidewing::services
