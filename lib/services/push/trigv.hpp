// Trigv: one event per channel, to the public service or a self-hosted server.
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

extern const ServiceDetails trigv_details;

inline constexpr std::string_view kTrigvPublicEvents = "https://trigv.com/api/v1/events";
// API keys begin with this prefix (any case).
inline constexpr std::string_view kTrigvKeyPrefix = "trgv_";

class Trigv : public NotifyService {
 public:
  Secret api_key;
  std::vector<std::string> targets;  // channel slugs, never empty, in byte order
  std::string notify_url;
  std::optional<std::string> supplemental_url, image_url, event_type;
  std::string urgency;  // "standard" or "time_sensitive"
  std::optional<std::int64_t> priority;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Trigv> parse_trigv_url(const ParsedUrl& url);

}  // namespace tidewing::services
