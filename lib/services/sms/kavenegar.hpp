// Kavenegar: an SMS per target through the Kavenegar API; the key sits in the request path and
// the message in the query of a POST.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails kavenegar_details;

inline constexpr std::string_view kKavenegarApiBase = "https://api.kavenegar.com";

class Kavenegar : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> source;  // digits
  std::vector<std::string> targets;   // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Kavenegar> parse_kavenegar_url(const ParsedUrl& url);

}  // namespace tidewing::services
