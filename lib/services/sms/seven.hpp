// seven: an SMS per target through the seven gateway, authorised by the X-Api-Key header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails seven_details;

inline constexpr std::string_view kSevenApiBase = "https://gateway.seven.io";

class Seven : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> source;
  bool flash = false;
  std::optional<std::string> label;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Seven> parse_seven_url(const ParsedUrl& url);

}  // namespace tidewing::services
