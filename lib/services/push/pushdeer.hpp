// PushDeer: one form post per notification to the public PushDeer server or a self-hosted one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails pushdeer_details;

inline constexpr std::string_view kPushdeerPublicHost = "api2.pushdeer.com";

class PushDeer : public NotifyService {
 public:
  std::string url;
  Secret push_key;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PushDeer> parse_pushdeer_url(const ParsedUrl& url);

}  // namespace tidewing::services
