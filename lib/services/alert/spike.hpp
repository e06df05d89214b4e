// Spike.sh: one JSON alert per notification to the alerts API under the integration key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails spike_details;

// The alerts API of Spike.sh.
inline constexpr std::string_view kSpikeApiBase = "https://api.spike.sh";

class Spike : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Spike> parse_spike_url(const ParsedUrl& url);
// "https://api.spike.sh/v1/alerts/{32 letters or digits}" becomes "spike://{key}".
std::optional<std::string> parse_spike_native_url(std::string_view text);

}  // namespace tidewing::services
