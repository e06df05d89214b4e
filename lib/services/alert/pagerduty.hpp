// Pager Duty: one Events API v2 event per notification, a trigger carrying the notification or
// a resolve that closes the incident opened earlier under the same deduplication key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails pagerduty_details;

// The hosts of the PagerDuty Events API.
inline constexpr std::string_view kPagerDutyEventsBase = "https://events.pagerduty.com";
inline constexpr std::string_view kPagerDutyEventsBaseEu = "https://events.eu.pagerduty.com";

enum class PagerDutyAction { Trigger, Map, Resolve };

class PagerDuty : public NotifyService {
 public:
  Secret apikey;
  Secret integration_key;
  std::optional<std::string> source;
  std::string component = "Notification";
  std::optional<std::string> group;
  std::optional<std::string> class_id;
  std::optional<std::string> click;
  HeaderList details;  // the "+" list
  bool eu = false;
  std::optional<std::string> severity;
  bool include_image = true;
  PagerDutyAction action = PagerDutyAction::Trigger;
  std::optional<std::string> dedup;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PagerDuty> parse_pagerduty_url(const ParsedUrl& url);

}  // namespace tidewing::services
