// WeCom Bot: a text message posted to a WeCom group robot's webhook, addressed by its key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails wecombot_details;

inline constexpr std::string_view kWeComApiHost = "qyapi.weixin.qq.com";

class WeComBot : public NotifyService {
 public:
  Secret key;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

std::optional<std::string> parse_wecombot_native_url(std::string_view text);
Result<WeComBot> parse_wecombot_url(const ParsedUrl& url);

}  // namespace tidewing::services
