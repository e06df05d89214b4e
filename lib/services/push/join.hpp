// Join: one push per device id, device name or device group, its fields in the query string.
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

extern const ServiceDetails join_details;

inline constexpr std::string_view kJoinApiBase = "https://joinjoaomgcd.appspot.com";

class Join : public NotifyService {
 public:
  Secret apikey;
  std::vector<std::string> targets;  // device ids, device names or "group.<name>"; never empty
  bool include_image = true;
  std::int64_t priority = 0;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Join> parse_join_url(const ParsedUrl& url);

}  // namespace tidewing::services
