// DingTalk: a text or markdown message to a DingTalk group robot, mentioning members by their
// mobile numbers, signed with the robot's secret when one is set.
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

extern const ServiceDetails dingtalk_details;

inline constexpr std::string_view kDingTalkApiBase = "https://oapi.dingtalk.com";

class DingTalk : public NotifyService {
 public:
  Secret token;
  std::optional<Secret> secret;
  std::vector<std::string> targets;  // 11 to 14 digits each

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<DingTalk> parse_dingtalk_url(const ParsedUrl& url);
// Base64 of HMAC-SHA256("{timestamp}\n{secret}") under the secret.
std::string dingtalk_signature(std::string_view timestamp, std::string_view secret);

}  // namespace tidewing::services
