// Plivo: an SMS per target, or per batch of up to 20 targets joined by "<", through the Plivo
// REST API with Basic authorisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails plivo_details;

inline constexpr std::string_view kPlivoApiBase = "https://api.plivo.com";

class Plivo : public NotifyService {
 public:
  Secret auth_id;
  Secret token;
  std::string source;                // "+" and digits
  std::vector<std::string> targets;  // "+" and digits
  bool batch = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Plivo> parse_plivo_url(const ParsedUrl& url);

}  // namespace tidewing::services
