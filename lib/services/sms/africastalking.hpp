// Africas Talking: SMS through the Africas Talking messaging API (bulk, premium or sandbox),
// one number per request or up to 50 in batch mode; the per-recipient report of the answer is
// matched back to the requested numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails africastalking_details;

inline constexpr std::string_view kAfricasTalkingBulkUrl =
    "https://api.africastalking.com/version1/messaging";
inline constexpr std::string_view kAfricasTalkingPremiumUrl =
    "https://content.africastalking.com/version1/messaging";
inline constexpr std::string_view kAfricasTalkingSandboxUrl =
    "https://api.sandbox.africastalking.com/version1/messaging";

class AfricasTalking : public NotifyService {
 public:
  std::string appuser;
  Secret apikey;
  std::string sender = "AFRICASTKNG";
  bool batch = false;
  std::string_view url = kAfricasTalkingBulkUrl;
  std::vector<std::string> targets;  // as split from the URL

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<AfricasTalking> parse_africastalking_url(const ParsedUrl& url);
// Delivered when every number of the chunk was accepted by the answer's recipient report.
PlanStep handle_africastalking_response(const std::vector<std::string>& chunk,
                                        Result<HttpResponse> sent);

}  // namespace tidewing::services
