// 800.com: an SMS (or an MMS with the notification's attachments) per target through the
// 800.com messaging API, with a personal access token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails eighthundredcom_details;

inline constexpr std::string_view kEight00comApiBase = "https://api.800.com";

class Eight00com : public NotifyService {
 public:
  Secret token;
  std::string source;                // digits
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Eight00com> parse_eighthundredcom_url(const ParsedUrl& url);

}  // namespace tidewing::services
