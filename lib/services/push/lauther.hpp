// Lauther: one JSON push per notification with a priority and optional presentation fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails lauther_details;

inline constexpr std::string_view kLautherApiBase = "https://api.lauther.app";
// Push tokens begin with this prefix (any case).
inline constexpr std::string_view kLautherTokenPrefix = "lat_";

class Lauther : public NotifyService {
 public:
  Secret token;
  std::int64_t priority = 0;
  std::vector<std::pair<std::string_view, std::string>> extras;  // JSON key, text

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Lauther> parse_lauther_url(const ParsedUrl& url);

}  // namespace tidewing::services
