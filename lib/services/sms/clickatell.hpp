// Clickatell: an SMS per target through the Clickatell platform's HTTP API, everything in the
// query of a GET.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails clickatell_details;

inline constexpr std::string_view kClickatellApiBase = "https://platform.clickatell.com";

class Clickatell : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> source;  // digits
  std::vector<std::string> targets;   // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Clickatell> parse_clickatell_url(const ParsedUrl& url);

}  // namespace tidewing::services
