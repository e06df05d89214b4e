// Sinch: an SMS per target through the Sinch SMS REST API of the us or eu region, with a
// bearer token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails sinch_details;

// The request host is the region followed by this domain: "us.sms.api.sinch.com".
inline constexpr std::string_view kSinchApiDomain = ".sms.api.sinch.com";

class Sinch : public NotifyService {
 public:
  Secret service_plan_id;
  Secret api_token;
  std::string region = "us";
  std::string source;                // "+" and digits, or a short code
  std::vector<std::string> targets;  // "+" and digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Sinch> parse_sinch_url(const ParsedUrl& url);

}  // namespace tidewing::services
