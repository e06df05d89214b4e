// SerwerSMS: an SMS (an MMS with the attachments) per phone and per contact group through the
// SerwerSMS JSON API; the account's name and password travel in every body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails serwersms_details;

inline constexpr std::string_view kSerwerSmsApiBase = "https://api2.serwersms.pl";

class SerwerSms : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::string sender;
  std::vector<std::string> phones;  // digits
  std::vector<std::string> groups;  // group ids

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SerwerSms> parse_serwersms_url(const ParsedUrl& url);
PlanStep handle_serwersms_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
