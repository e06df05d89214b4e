// PushWard: one JSON post per notification, its interruption level fixed or by notification type.
#pragma once

#include <array>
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

extern const ServiceDetails pushward_details;

inline constexpr std::string_view kPushwardApiBase = "https://api.pushward.app";
// Integration keys begin with this prefix (any case).
inline constexpr std::string_view kPushwardKeyPrefix = "pwi_";

class PushWard : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> level;
  std::array<std::string, 4> level_map;  // info, success, warning, failure
  std::optional<double> volume;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PushWard> parse_pushward_url(const ParsedUrl& url);

}  // namespace tidewing::services
