// IFTTT: triggers events of the IFTTT Maker webhook API, one POST per event, each carrying
// the same JSON object of "value1" (title), "value2" (body) and "value3" (type), which the
// URL's "+" entries extend or change and its "-" entries trim.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails ifttt_details;

// The host of the IFTTT Maker webhook API.
inline constexpr std::string_view kIftttMakerHost = "maker.ifttt.com";

class Ifttt : public NotifyService {
 public:
  Secret webhook_id;
  std::vector<std::string> events;      // sorted, once each
  HeaderList add_tokens;                // the "+" list
  std::vector<std::string> del_tokens;  // the keys of the "-" list

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// The vendor's own webhook URL as a service URL ("ifttt://{id}@/{events}?...").
std::optional<std::string> parse_ifttt_native_url(std::string_view text);
Result<Ifttt> parse_ifttt_url(const ParsedUrl& url);

}  // namespace tidewing::services
