// Notifiarr: one relay post per Discord channel id, with the body's first user and role
// mentions as pings and an optional event id that updates an earlier post.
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

extern const ServiceDetails notifiarr_details;

inline constexpr std::string_view kNotifiarrApiBase = "https://notifiarr.com";

class Notifiarr : public NotifyService {
 public:
  Secret apikey;
  bool include_image = false;
  std::optional<std::string> source;
  std::int64_t event = 0;  // 0: none
  std::vector<std::uint64_t> channels;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Notifiarr> parse_notifiarr_url(const ParsedUrl& url);

}  // namespace tidewing::services
