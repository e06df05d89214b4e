// Telnyx: an SMS per target through the Telnyx messaging API, with a bearer API key and an
// optional messaging profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails telnyx_details;

inline constexpr std::string_view kTelnyxApiBase = "https://api.telnyx.com";

class Telnyx : public NotifyService {
 public:
  Secret apikey;
  std::string source;  // digits
  std::optional<std::string> profile;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Telnyx> parse_telnyx_url(const ParsedUrl& url);

}  // namespace tidewing::services
