// SMS Manager: SMS through the SMS Manager HTTP API, everything in the query of a GET; one
// number per request, or up to 4000 joined by ";" in batch mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails smsmanager_details;

inline constexpr std::string_view kSmsManagerApiBase = "https://http-api.smsmanager.cz";

class SmsManager : public NotifyService {
 public:
  Secret apikey;
  std::string gateway = "high";
  bool batch = false;
  std::optional<std::string> sender;  // at most 11 characters
  std::vector<std::string> targets;   // digits, or "+" and digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SmsManager> parse_smsmanager_url(const ParsedUrl& url);

}  // namespace tidewing::services
