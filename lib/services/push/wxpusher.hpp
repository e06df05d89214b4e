// WxPusher: one JSON post of an application to all its user ids and topic ids.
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

extern const ServiceDetails wxpusher_details;

inline constexpr std::string_view kWxpusherApiBase = "https://wxpusher.zjiecode.com";
// Application tokens begin with this prefix (any case).
inline constexpr std::string_view kWxpusherTokenPrefix = "AT_";

class WxPusher : public NotifyService {
 public:
  Secret token;
  std::vector<std::string> users;
  std::vector<std::uint64_t> topics;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<WxPusher> parse_wxpusher_url(const ParsedUrl& url);

}  // namespace tidewing::services
