// 46elks: an SMS per target through the 46elks API, with Basic authorisation and a form body;
// the API's own request URLs are accepted too and rewritten into service URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails fortysixelks_details;

inline constexpr std::string_view kFortySixElksApiHost = "api.46elks.com";

class FortySixElks : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::optional<std::string> source;  // a number or a name, trimmed
  std::vector<std::string> targets;   // digits, or "+" and digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<FortySixElks> parse_fortysixelks_url(const ParsedUrl& url);
// "https://u:p@api.46elks.com/a1/sms?from=...&to=..." to "46elks://u:p@/?from=...&to=...".
std::optional<std::string> parse_fortysixelks_native_url(std::string_view text);

}  // namespace tidewing::services
