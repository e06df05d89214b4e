// Slack: incoming webhooks (also on the government host), the Web API with an OAuth token
// (posts, e-mail lookups and file uploads), and workflow and trigger webhooks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/chat.hpp"

namespace tidewing::services {

extern const ServiceDetails slack_details;

// The vendor's hosts and token prefixes.
inline constexpr std::string_view kSlackHomePage = "https://slack.com/";
inline constexpr std::string_view kSlackWebhookBase = "https://hooks.slack.com";
inline constexpr std::string_view kSlackGovWebhookBase = "https://hooks.slack-gov.com";
inline constexpr std::string_view kSlackApiBase = "https://slack.com";
inline constexpr std::string_view kSlackAccessTokenPrefix = "xox";
inline constexpr std::string_view kSlackRefreshTokenPrefix = "xoxe";

enum class SlackMode : std::uint8_t {
  Webhook = 0,
  WebhookGov = 1,
  Bot = 2,
  Workflow = 3,
  Trigger = 4
};

std::string_view slack_mode_debug_name(SlackMode mode);
// The first of hook, gov-hook, bot, workflow, trigger that `word` begins (case counts).
std::optional<SlackMode> parse_slack_mode(std::string_view word);
// Split at runs of blanks, tabs, line breaks, ",", "#", "\" and "/".
std::vector<std::string> split_slack_list(std::string_view text);
// The vendor's webhook URLs (services, gov, workflows, triggers) as slack:// URLs.
std::optional<std::string> parse_slack_native_url(std::string_view text);

// E-mail address to the user id a lookup returned, shared by every copy of a record.
struct SlackLookupCache;

class Slack : public NotifyService {
 public:
  SlackMode mode = SlackMode::Webhook;
  std::string url;
  std::optional<Secret> access_token;
  std::optional<std::string> user;
  std::vector<std::optional<std::string>> channels;
  bool include_image = true;
  bool include_footer = true;
  bool include_timestamp = true;
  bool use_blocks = false;
  std::optional<TemplateSource> template_source;
  TemplateTokens tokens;
  std::shared_ptr<SlackLookupCache> lookup_cache;  // set by the constructor

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
  std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const override;
};

Result<Slack> parse_slack_url(const ParsedUrl& url);

std::optional<std::string> slack_dialect_convert(std::string_view body, BodyFormat format);
// The payload of the webhook and bot modes, kept as JSON text: the attachments, which every
// target shares, are written once with the body in them; the members a target sets are added
// when it is posted. `text` writes the members in ascending name order.
struct SlackPayload {
  std::string head;  // the object's JSON text up to the end of its "attachments" array
  std::optional<std::string> icon_url;
  std::optional<bool> mrkdwn;  // the attachments shape only
  std::string channel;         // the JSON text of the channel; empty for none
  std::optional<std::string> thread_ts;
  std::optional<std::string> username;

  std::string text() &&;  // written on to the end of `head` itself
};
Result<SlackPayload> build_slack_payload(const Slack& slack, const PreparedMessage& message,
                                         const SendContext& context);
// The filled template as JSON, or none when it cannot be loaded, filled, read or has no blocks.
std::optional<nlohmann::json> render_slack_template(const Slack& slack,
                                                    const PreparedMessage& message,
                                                    const SendContext& context);
// The mention and link forms of the attachments shape, rewritten in an escaped body.
std::string slack_rewrite_links(std::string text);

// A reply judged for the mode: the reply's JSON value when accepted, an error when refused,
// none for a JSON reply that is not an object (the unexpected reply).
Result<std::optional<nlohmann::json>> check_slack_ok(SlackMode mode,
                                                     const Result<HttpResponse>& sent);

}  // namespace tidewing::services
