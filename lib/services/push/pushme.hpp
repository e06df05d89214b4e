// PushMe: one post per notification, every field in the query string.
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

extern const ServiceDetails pushme_details;

inline constexpr std::string_view kPushmeApiBase = "https://push.i-i.me";

class PushMe : public NotifyService {
 public:
  Secret token;
  bool status = true;  // the title starts with the notification type's marker

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PushMe> parse_pushme_url(const ParsedUrl& url);

}  // namespace tidewing::services
