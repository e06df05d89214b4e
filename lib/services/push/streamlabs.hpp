// Streamlabs: one alert or donation on a stream overlay per notification.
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

extern const ServiceDetails streamlabs_details;

// Must keep its final slash, as build_plan appends "alerts" or "donations" directly.
inline constexpr std::string_view kStreamlabsApiBase = "https://streamlabs.com/api/v2.0/";

// Alerts use the type, links, duration and text colour; donations use the name, identifier, amount
// and currency.
class Streamlabs : public NotifyService {
 public:
  Secret access_token;
  std::string call;  // "ALERTS" or "DONATIONS"
  std::string alert_type;
  std::string image_href, sound_href;
  // Text as given in the URL, converted to a number only when the request is built.
  std::string duration;
  std::string special_text_color;
  std::string amount;
  std::string currency;
  std::string name;
  // Unset means the application id is sent instead.
  std::optional<std::string> identifier;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Streamlabs> parse_streamlabs_url(const ParsedUrl& url);

}  // namespace tidewing::services
