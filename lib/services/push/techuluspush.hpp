// Techulus Push: one JSON post per notification with the API key in a header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails techuluspush_details;

inline constexpr std::string_view kTechulusApiBase = "https://push.techulus.com";

class TechulusPush : public NotifyService {
 public:
  Secret apikey;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<TechulusPush> parse_techuluspush_url(const ParsedUrl& url);

}  // namespace tidewing::services
