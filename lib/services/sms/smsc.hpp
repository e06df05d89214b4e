// SMSC: one SMS request for all targets (an MMS with the attachments) through the SMSC HTTP
// interface, login and password as form fields; an answer naming an "error_code" fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails smsc_details;

inline constexpr std::string_view kSmscApiBase = "https://smsc.ru";

class Smsc : public NotifyService {
 public:
  std::string user;
  Secret password;
  std::optional<std::string> sender;
  bool translit = false;
  std::vector<std::string> targets;  // digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Smsc> parse_smsc_url(const ParsedUrl& url);
PlanStep handle_smsc_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
