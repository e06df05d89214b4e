// Cisco Webex Teams: one post to an incoming webhook, or as a bot one message per room through
// the messages API, where every attachment goes out as a multipart message of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails webexteams_details;

inline constexpr std::string_view kWebexHomePage = "https://www.webex.com/";
inline constexpr std::string_view kWebexWebhookBase = "https://webexapis.com/v1/webhooks/incoming";
inline constexpr std::string_view kWebexMessagesUrl = "https://webexapis.com/v1/messages";
// The bot mode's body limit; the webhook keeps the record's.
inline constexpr unsigned kWebexBotBodyLimit = 7439;

class WebexTeams : public NotifyService {
 public:
  struct Webhook {
    Secret token;
  };
  struct Bot {
    Secret access_token;
    std::vector<std::string> targets;
  };
  std::variant<Webhook, Bot> mode;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<WebexTeams> parse_webexteams_url(const ParsedUrl& url);
std::optional<std::string> parse_webexteams_native_url(std::string_view text);

}  // namespace tidewing::services
