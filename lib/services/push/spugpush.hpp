// SpugPush: one JSON post per notification to the SpugPush relay, the token in the path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails spugpush_details;

inline constexpr std::string_view kSpugpushBase = "https://push.spug.cc";

class SpugPush : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SpugPush> parse_spugpush_url(const ParsedUrl& url);
std::optional<std::string> parse_spugpush_native_url(std::string_view text);

}  // namespace tidewing::services
