/*
 * Turns one prepared message into a single JSON POST, with the webhook mode deciding both the
 * address and the shape of the body. matrix_webhook_plan drives the work: it switches on the mode,
 * takes the payload from the matching builder, then asks matrix_webhook_url for the address and
 * adds the headers. The Matrix and T2bot modes share one payload builder, while Slack and Hookshot
 * have their own. The token and display name both come from the config through small helpers, and
 * nothing is kept between calls.
 */
#include "services/matrix/webhook.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "convert/escape.hpp"
#include "core/asset.hpp"
#include "core/request_step.hpp"
#include "core/text_filters.hpp"

namespace tidewing::services::matrix {

using nlohmann::json;

namespace webhook {

constexpr std::string_view kHookPath = "/api/v1/matrix/hook";
constexpr std::uint16_t kAccepted[] = {200, 202};
// The image size sent as the t2bot avatar (128x128).
constexpr unsigned kAvatarSize = 2;

bool has_markup(BodyFormat format) {
  return format == BodyFormat::Html || format == BodyFormat::Markdown;
}

// Joins title and body with CRLF, so "Up" and "ok" give "Up\r\nok". An empty title yields the body
// alone, without a blank first line.
std::string titled(std::string_view title, std::string_view body) {
  if (title.empty()) return std::string(body);
  return fmt::format("{}\r\n{}", title, body);
}

std::string endpoint_base(const Config& config) {
  std::string base = config.secure ? "https://" : "http://";
  base += config.host;
  if (config.port) base += fmt::format(":{}", *config.port);
  return base;
}

Result<json> slack_payload(const Config& config, const PreparedMessage& message,
                           const SendContext& context) {
  // Both texts are escaped before any JSON is built, and a failure in either one ends the call
  // with that error, so no half-filled payload is returned.
  auto title = slack_escape(message.title);
  if (!title) return std::unexpected(std::move(title.error()));
  auto body = slack_escape(message.body);
  if (!body) return std::unexpected(std::move(body.error()));
  json attachment = json::object();
  attachment["title"] = std::move(*title);
  attachment["text"] = std::move(*body);
  // The notify type's numeric value is the index here, so the order of html_colors has to match
  // the order of that enum.
  attachment["color"] = context.asset.html_colors[static_cast<std::size_t>(message.notify_type)];
  // Without an environment there is no clock to read. NaN marks that case, and the finite test
  // below turns it into a JSON null, since JSON has no way to write NaN.
  const double ts =
      context.env ? std::chrono::duration<double>(context.env->now().time_since_epoch()).count()
                  : std::nan("");
  attachment["ts"] = std::isfinite(ts) ? json(ts) : json(nullptr);
  attachment["footer"] = context.asset.app_id;
  json payload = json::object();
  payload["username"] = webhook_display_name(config, context);
  payload["mrkdwn"] = message.body_format == BodyFormat::Markdown;
  payload["attachments"] = json::array({std::move(attachment)});
  return payload;
}

json hookshot_payload(const Config& config, const PreparedMessage& message,
                      const SendContext& context) {
  json payload = json::object();
  payload["username"] = webhook_display_name(config, context);
  // With markup the message goes out twice, as a plain rendering in "text" and as HTML in "html".
  // The title is added to each in its own form.
  if (has_markup(message.body_format)) {
    payload["text"] = titled(message.title, matrix_plain_body(message));
    payload["html"] = webhook_html_text(message);
  } else {
    std::string plain = titled(message.title, message.body);
    // The escaped copy has to be made first, because the next line moves the string away.
    payload["html"] = escape_html(plain, true, false);
    payload["text"] = std::move(plain);
  }
  return payload;
}

}  // namespace webhook

// The password takes precedence as the token, which leaves the user free to act as the display
// name. The user becomes the token when no password is set.
std::string webhook_token(const Config& config) {
  if (config.password) return *config.password;
  return config.user.value_or("");
}

std::string webhook_display_name(const Config& config, const SendContext& context) {
  return config.user.value_or(context.asset.app_id);
}

std::string matrix_webhook_url(const Config& config) {
  switch (config.mode) {
    case WebhookMode::Matrix:
    case WebhookMode::Slack:
      return fmt::format("{}{}/{}", webhook::endpoint_base(config), webhook::kHookPath,
                         webhook_token(config));
    case WebhookMode::Hookshot: {
      // Trailing slashes are dropped so that exactly one separates path and token: "/hook//" with
      // token "abc" ends in "/hook/abc".
      std::string_view path = config.webhook_path;
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      return fmt::format("{}{}/{}", webhook::endpoint_base(config), path, webhook_token(config));
    }
    // Host, port and the secure flag from the config play no part in this mode; the address is
    // https on a fixed host.
    case WebhookMode::T2bot:
      return fmt::format("https://{}{}/{}", kT2botWebhookHost, webhook::kHookPath,
                         config.t2bot_token.value_or(""));
    case WebhookMode::Off:
    case WebhookMode::NotSet:
      break;
  }
  return {};
}

json matrix_webhook_payload(const Config& config, const PreparedMessage& message,
                            const SendContext& context) {
  json payload = json::object();
  payload["displayName"] = webhook_display_name(config, context);
  const bool markup = webhook::has_markup(message.body_format);
  payload["format"] = markup ? "html" : "plain";
  payload["text"] =
      markup ? webhook_html_text(message) : webhook::titled(message.title, message.body);
  return payload;
}

// The title is escaped before it is placed inside the heading. The line break after the heading is
// left out for Markdown messages, and an empty title adds neither tag.
std::string webhook_html_text(const PreparedMessage& message) {
  std::string out;
  if (!message.title.empty()) {
    out = fmt::format("<h1>{}</h1>", escape_html(message.title, false, true));
    if (message.body_format != BodyFormat::Markdown) out += "<br/>";
  }
  out += matrix_html_body(message);
  return out;
}

Result<std::string> slack_escape(std::string_view text) {
  auto escaped = escape_html_newlines(text);
  if (!escaped) return std::unexpected(NotifyError::service("Matrix Slack formatting failed"));
  return std::move(*escaped);
}

PlanStep matrix_webhook_plan(const Config& config, const PreparedMessage& message,
                             const SendContext& context) {
  json payload;
  switch (config.mode) {
    case WebhookMode::Off:  // no webhook in API mode
    // Returning here keeps the empty URL that matrix_webhook_url gives for these two modes from
    // reaching a request.
    case WebhookMode::NotSet:
      return PlanStep::failed(NotifyError::service("Matrix webhook mode is not set"));
    case WebhookMode::Matrix:
      payload = matrix_webhook_payload(config, message, context);
      break;
    case WebhookMode::T2bot:
      payload = matrix_webhook_payload(config, message, context);
      // The key is added only when images are wanted and an address exists for this notify type;
      // otherwise the payload has no "avatarUrl" at all.
      if (config.include_image)
        if (auto image = asset_image_url(context.asset, message.notify_type, webhook::kAvatarSize))
          payload["avatarUrl"] = std::move(*image);
      break;
    case WebhookMode::Slack: {
      auto slack = webhook::slack_payload(config, message, context);
      if (!slack) return PlanStep::failed(std::move(slack.error()));
      payload = std::move(*slack);
      break;
    }
    case WebhookMode::Hookshot:
      payload = webhook::hookshot_payload(config, message, context);
      break;
  }
  OutgoingRequest request = new_request(HttpMethod::Post, matrix_webhook_url(config));
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = json_value_body(std::move(request), payload);
  return PlanStep::request(expect_status(std::move(request), webhook::kAccepted));
}

}  // namespace tidewing::services::matrix
