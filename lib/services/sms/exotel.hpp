// Exotel: SMS through the Exotel REST API of the us or in region, with Basic authorisation and
// one form carrying a To pair per number (up to 100 numbers per request in batch mode).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails exotel_details;

inline constexpr std::string_view kExotelApiBaseUs = "https://api.exotel.com";
inline constexpr std::string_view kExotelApiBaseIn = "https://api.in.exotel.com";

class Exotel : public NotifyService {
 public:
  Secret sid;
  Secret token;
  Secret apikey;
  std::string_view region = "us";
  bool unicode = true;
  bool batch = false;
  std::string_view priority = "normal";
  std::string source;                // digits of a number, or a sender id as written
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Exotel> parse_exotel_url(const ParsedUrl& url);

}  // namespace tidewing::services
