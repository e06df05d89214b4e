// Signalgrid: one form post per channel, authenticated by the account's client key.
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

extern const ServiceDetails signalgrid_details;

inline constexpr std::string_view kSignalgridApiBase = "https://api.signalgrid.co";

class Signalgrid : public NotifyService {
 public:
  Secret client_key;
  std::vector<std::string> targets;  // channel names, distinct, in byte order
  bool critical = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Signalgrid> parse_signalgrid_url(const ParsedUrl& url);

}  // namespace tidewing::services
