// Prowl: one form post to the public API's "add" operation per notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails prowl_details;

inline constexpr std::string_view kProwlApiBase = "https://api.prowlapp.com";

class Prowl : public NotifyService {
 public:
  Secret apikey;
  std::optional<Secret> providerkey;
  std::int64_t priority = 0;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Prowl> parse_prowl_url(const ParsedUrl& url);

}  // namespace tidewing::services
