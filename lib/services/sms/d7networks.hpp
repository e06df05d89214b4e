// D7 Networks: SMS through the D7 Networks messages API with a bearer token; one request per
// target, or one for all targets in batch mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails d7networks_details;

inline constexpr std::string_view kD7NetworksApiBase = "https://api.d7networks.com";

class D7Networks : public NotifyService {
 public:
  Secret token;
  std::optional<std::string> source;
  bool unicode = false;
  bool batch = false;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<D7Networks> parse_d7networks_url(const ParsedUrl& url);

}  // namespace tidewing::services
