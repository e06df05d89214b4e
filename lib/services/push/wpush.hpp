// WPush: one JSON post per topic (or one to the account itself) through the WPush relay.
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

extern const ServiceDetails wpush_details;

inline constexpr std::string_view kWpushApiBase = "https://api.wpush.cn";
// The vendor's API keys begin with these five letters (any case).
inline constexpr std::string_view kWpushKeyPrefix = "WPUSH";

class WPush : public NotifyService {
 public:
  Secret apikey;
  std::vector<std::string> channels;  // lower case, distinct, in byte order; never empty
  std::vector<std::string> topics;
  std::optional<std::string> group;  // never together with topics
  std::optional<std::string> click_url;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<WPush> parse_wpush_url(const ParsedUrl& url);
std::optional<std::string> parse_wpush_native_url(std::string_view text);

}  // namespace tidewing::services
