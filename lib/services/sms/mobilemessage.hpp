// Mobile Message: SMS to Australian mobile numbers through the Mobile Message API, all targets
// in one request (or one per target), with one outcome per target read from the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails mobilemessage_details;

inline constexpr std::string_view kMobileMessageApiBase = "https://api.mobilemessage.com.au";

class MobileMessage : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::string source;
  bool unicode = false;
  bool batch = true;
  std::int64_t max_parts = 10;
  std::optional<std::string> reference;
  std::vector<std::string> targets;  // "614" and 8 digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<MobileMessage> parse_mobilemessage_url(const ParsedUrl& url);
MessageLimits mobilemessage_limits_override(const MobileMessage& service);
// The Australian mobile form "614" and 8 digits of a number's digits, or none.
std::optional<std::string> mobilemessage_target(std::string_view digits);

}  // namespace tidewing::services
