// Octopush: SMS campaigns through the Octopush JSON API, authorised by the api-key and
// api-login headers; one number per request, or up to 500 in batch mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails octopush_details;

inline constexpr std::string_view kOctopushApiBase = "https://api.octopush.com";

class Octopush : public NotifyService {
 public:
  Secret api_login;
  Secret api_key;
  bool batch = false;
  bool replies = false;
  std::string_view mtype = "sms_premium";
  std::string purpose = "alert";
  std::optional<std::string> sender;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// "sms_premium" or "sms_low_cost" for a type text or one of its abbreviations; else none.
std::optional<std::string_view> octopush_type(std::string_view text);

Result<Octopush> parse_octopush_url(const ParsedUrl& url);

}  // namespace tidewing::services
