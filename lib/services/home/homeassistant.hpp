// HomeAssistant: notifies a Home Assistant server through its REST API with a long-lived
// access token: a persistent notification without targets, else a call of each named
// [domain.]service, optionally once per device or in batches of up to ten devices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails homeassistant_details;

class HomeAssistant : public NotifyService {
 public:
  struct Target {
    std::string domain;
    std::string service;
    std::vector<std::string> devices;  // sorted, once each
  };

  std::string base;    // scheme, host and the port unless the URL is secure and names none
  std::string prefix;  // before "/api/services/"; "" when not given
  Secret token;
  std::optional<std::string> nid;
  bool batch = false;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::optional<std::vector<Target>> targets;  // none: a persistent notification

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<HomeAssistant> parse_homeassistant_url(const ParsedUrl& url);

}  // namespace tidewing::services
