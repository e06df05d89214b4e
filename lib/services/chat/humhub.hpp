// HumHub: one post per content container on a self-hosted server, with the attachments
// uploaded as files of that post. A retried delivery resumes from what the delivery memory
// recorded: it neither posts twice nor uploads a file twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails humhub_details;

inline constexpr std::string_view kHumHubHomePage = "https://www.humhub.com/";

class HumHub : public NotifyService {
 public:
  std::string base;  // scheme, host and optional port
  Secret user;       // the bearer token, or the user name with a password
  std::optional<Secret> password;
  std::vector<std::string> targets;  // container ids

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<HumHub> parse_humhub_url(const ParsedUrl& url);

}  // namespace tidewing::services
