// BulkSMS: SMS through the BulkSMS JSON messages API, to phone numbers (one per request, or up
// to 4000 per request in batch mode) and to contact groups of the account.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails bulksms_details;

inline constexpr std::string_view kBulkSmsApiBase = "https://api.bulksms.com";

class BulkSms : public NotifyService {
 public:
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::optional<std::string> source;  // "+" and digits
  std::string route = "STANDARD";
  bool unicode = true;
  bool batch = false;
  std::vector<std::string> targets;  // "+" and digits
  std::vector<std::string> groups;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<BulkSms> parse_bulksms_url(const ParsedUrl& url);

}  // namespace tidewing::services
