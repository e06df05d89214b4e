// Pushy: one JSON post per topic and per device of an app.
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

extern const ServiceDetails pushy_details;

inline constexpr std::string_view kPushyApiHost = "api.pushy.me";

class Pushy : public NotifyService {
 public:
  Secret apikey;
  std::vector<std::string> topics;   // without the "#"
  std::vector<std::string> devices;  // without the "@"
  std::optional<std::string> sound;
  std::optional<std::uint64_t> badge;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Pushy> parse_pushy_url(const ParsedUrl& url);

}  // namespace tidewing::services
