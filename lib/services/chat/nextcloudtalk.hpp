// Nextcloud Talk: one post per room on the user's own Nextcloud server, as a user (Basic) or
// as a bot whose every request is signed with an HMAC over a random text and the message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails nextcloudtalk_details;

inline constexpr std::string_view kNextcloudTalkHomePage = "https://nextcloud.com/talk/";

class NextcloudTalk : public NotifyService {
 public:
  std::string base;  // scheme, host, optional port and URL prefix
  std::string user;
  Secret password;
  std::optional<Secret> secret;  // the bot form when present
  std::vector<std::string> targets;
  bool silent = false;
  HeaderList headers;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<NextcloudTalk> parse_nextcloudtalk_url(const ParsedUrl& url);

}  // namespace tidewing::services
