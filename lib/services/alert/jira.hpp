// Jira Service Management alerts (schemas jira and opsgenie): "new" creates alerts per batch of
// responders and keeps their request ids; close, acknowledge, note and delete act on them later.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails jira_details;

// The Jira Service Management operations API (the same for both regions).
inline constexpr std::string_view kJiraAlertsUrl =
    "https://api.atlassian.com/jsm/ops/integration/v2/alerts";

class Jira : public NotifyService {
 public:
  Secret apikey;
  std::string region = "us";
  std::string url = std::string(kJiraAlertsUrl);
  std::optional<std::string> user;
  std::uint8_t priority = 3;
  std::string action = "map";
  std::array<std::string, 4> mapping = {"note", "close", "new", "new"};  // by notification type
  HeaderList details;
  std::size_t batch_size = 1;
  std::vector<std::string> tags;
  std::optional<std::string> entity;
  std::optional<std::string> alias;
  std::vector<nlohmann::json> targets;  // responder objects

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<Jira> parse_jira_url(const ParsedUrl& url);
// The priority of a priority word: "High" 4, "P2" 2; anything unknown 3.
std::uint8_t jira_priority(std::string_view text);

}  // namespace tidewing::services
