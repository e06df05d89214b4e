// BulkVS: SMS through the BulkVS messaging API with Basic authorisation; one number per
// request, or up to 4000 per request in batch mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails bulkvs_details;

inline constexpr std::string_view kBulkVsApiBase = "https://portal.bulkvs.com";

class BulkVs : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::string source;  // digits
  bool batch = false;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<BulkVs> parse_bulkvs_url(const ParsedUrl& url);

}  // namespace tidewing::services
