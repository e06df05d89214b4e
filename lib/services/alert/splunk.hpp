// Splunk On-Call (VictorOps): one incident event per notification to the generic REST alert
// endpoint, its message type from a fixed action or from a map by notification type.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails splunk_details;

// The alert host of Splunk On-Call.
inline constexpr std::string_view kSplunkAlertHost = "alert.victorops.com";

class Splunk : public NotifyService {
 public:
  Secret apikey;
  std::string routing_key;
  std::optional<std::string> entity_id;
  std::string action = "map";
  std::array<std::string, 4> mapping = {"INFO", "RECOVERY", "WARNING", "CRITICAL"};

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Splunk> parse_splunk_url(const ParsedUrl& url);
// The vendor's alert URL rewritten into "splunk://{routing key}@{api key}/{entity id}{query}".
std::optional<std::string> parse_splunk_native_url(std::string_view text);

}  // namespace tidewing::services
