// Vonage: an SMS per target through the Vonage (Nexmo) SMS API, its key and secret in the form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails vonage_details;

inline constexpr std::string_view kVonageApiBase = "https://rest.nexmo.com";

class Vonage : public NotifyService {
 public:
  Secret apikey;
  Secret secret;
  std::int64_t ttl = 900000;         // milliseconds
  std::string source;                // digits
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Vonage> parse_vonage_url(const ParsedUrl& url);

}  // namespace tidewing::services
