// ClickSend: SMS through the ClickSend REST API with Basic authorisation; one number per
// request, or up to 1000 message objects per request in batch mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails clicksend_details;

inline constexpr std::string_view kClickSendApiBase = "https://rest.clicksend.com";

class ClickSend : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::vector<std::string> targets;  // digits
  bool batch = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<ClickSend> parse_clicksend_url(const ParsedUrl& url);

}  // namespace tidewing::services
