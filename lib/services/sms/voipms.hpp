// VoIPms: SMS to North American numbers through the VoIPms REST interface, every value in the
// query of a GET; the targets are sent strictly one after another, each request built only
// once the previous answer was handled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails voipms_details;

inline constexpr std::string_view kVoipmsApiBase = "https://voip.ms";

class Voipms : public NotifyService {
 public:
  std::string email;
  Secret password;
  std::string source;                // 10 digits
  std::vector<std::string> targets;  // 10 digits each

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Voipms> parse_voipms_url(const ParsedUrl& url);
// The outcome of one answer: accepted, or the error it names.
Result<void> voipms_answer(Result<HttpResponse> sent);

}  // namespace tidewing::services
