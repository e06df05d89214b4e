// Pushplus (and its WeCom name): one JSON post per group topic, or one without a topic,
// through the Pushplus relay.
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

extern const ServiceDetails pushplus_details;

inline constexpr std::string_view kPushplusApiBase = "https://www.pushplus.plus";

class Pushplus : public NotifyService {
 public:
  Secret token;
  std::string channel;
  std::vector<std::string> topics;
  std::optional<std::string> webhook;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Pushplus> parse_pushplus_url(const ParsedUrl& url);
std::optional<std::string> parse_pushplus_native_url(std::string_view text);

}  // namespace tidewing::services
