// Burst SMS: SMS through the Burst SMS (Transmit SMS) API, with Basic authorisation and a form
// body; one number per request, or up to 500 joined by "," in batch mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails burstsms_details;

inline constexpr std::string_view kBurstSmsApiBase = "https://api.transmitsms.com";

class BurstSms : public NotifyService {
 public:
  Secret apikey;
  Secret secret;
  std::string country = "us";
  std::string source;
  bool batch = false;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<BurstSms> parse_burstsms_url(const ParsedUrl& url);

}  // namespace tidewing::services
