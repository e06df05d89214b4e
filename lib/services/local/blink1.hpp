// blink(1): lights a blink(1) USB light in the notification type's colour by running
// blink1-tool (an argument vector, no shell), waiting, then turning it off again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails blink1_details;

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
};

class Blink1 : public NotifyService {
 public:
  std::optional<std::string> serial;
  std::int64_t duration_ms = 5000;
  std::int64_t fade_ms = 0;
  std::uint8_t ledn = 0;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Blink1> parse_blink1_url(const ParsedUrl& url);
CommandRequest build_blink1_args(const Blink1& blink1, Rgb colour, std::int64_t fade_ms);
PlanStep run_blink1_tool(Result<CommandOutput> result);

}  // namespace tidewing::services
