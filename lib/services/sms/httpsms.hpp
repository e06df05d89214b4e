// httpSMS: an SMS per target sent through the user's own phone by the httpSMS API, authorised by
// the x-api-key header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails httpsms_details;

inline constexpr std::string_view kHttpSmsApiBase = "https://api.httpsms.com";

class HttpSms : public NotifyService {
 public:
  Secret apikey;
  std::string source;                // digits
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<HttpSms> parse_httpsms_url(const ParsedUrl& url);

}  // namespace tidewing::services
