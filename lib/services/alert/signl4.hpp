// SIGNL4: one JSON document per notification to a team's inbound webhook; the X-S4- fields tie
// the events of one incident together and resolve or acknowledge it.
#pragma once

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails signl4_details;

// The inbound webhook host of SIGNL4.
inline constexpr std::string_view kSignl4WebhookBase = "https://connect.signl4.com";

enum class Signl4Action { Trigger, Map, Acknowledge, Resolve };

class Signl4 : public NotifyService {
 public:
  Secret secret;
  std::optional<std::string> service;
  std::optional<std::string> location;
  std::optional<std::string> alerting_scenario;
  bool filtering = false;
  std::optional<std::string> external_id;
  std::optional<std::string> status;
  Signl4Action action = Signl4Action::Trigger;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Signl4> parse_signl4_url(const ParsedUrl& url);

}  // namespace tidewing::services
