// Chanify: one form post of the body per notification to the token's sender path.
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

extern const ServiceDetails chanify_details;

inline constexpr std::string_view kChanifyApiBase = "https://api.chanify.net";

class Chanify : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Chanify> parse_chanify_url(const ParsedUrl& url);

}  // namespace tidewing::services
