// Free-Mobile: one SMS to the account's own phone through the Free-Mobile SMS API; the
// credentials travel in the JSON body.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails freemobile_details;

inline constexpr std::string_view kFreeMobileApiBase = "https://smsapi.free-mobile.fr";

class FreeMobile : public NotifyService {
 public:
  std::string user;
  Secret password;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<FreeMobile> parse_freemobile_url(const ParsedUrl& url);

}  // namespace tidewing::services
