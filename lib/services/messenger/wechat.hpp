// WeChat (WeCom): an application message of a WeCom corporate account to users, departments
// and tags. The access token from the corporation's ID and secret is cached in the target's
// store and dropped when WeCom reports it invalid or expired.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails wechat_details;

// The gettoken and message/send endpoints live on the same host as the group robots.
inline constexpr std::string_view kWeChatApiBase = "https://qyapi.weixin.qq.com";
// Time to live of a cached token when the reply gives none, and the longest one kept.
inline constexpr double kWeChatDefaultTtlSeconds = 6900;
inline constexpr double kWeChatLongestTtlSeconds = 10.0 * 365 * 24 * 3600;

class WeChat : public NotifyService {
 public:
  std::string corpid;
  Secret corpsecret;
  std::uint64_t agentid = 0;
  std::vector<std::string> users;
  std::vector<std::string> departments;
  std::vector<std::string> tags;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<WeChat> parse_wechat_url(const ParsedUrl& url);
// "unexpected response", "errcode={}: {}", or none when the reply reports no error.
std::optional<std::string> wechat_error_text(const HttpResponse& response);

}  // namespace tidewing::services
