// SFR: an SMS or a spoken call per target through the SFR message web service, its two JSON
// documents (credentials and message) in the query of a POST, judged by the reply's "success".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails sfr_details;

inline constexpr std::string_view kSfrApiBase = "https://www.dmc.sfr-sh.fr";

class Sfr : public NotifyService {
 public:
  std::string user;
  Secret password;
  Secret space_id;
  std::string lang = "fr_FR";
  std::string sender;
  std::string media = "SMSUnicode";
  std::int64_t timeout = 2880;
  std::string voice = "claire08s";
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Sfr> parse_sfr_url(const ParsedUrl& url);
// Accepted for 200 or 204 with a truthy "success"; else the error naming the "errorCode".
PlanStep handle_sfr_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
