// Notifyre: one SMS request for all targets, or in fax mode one fax whose documents are the
// body (as plain text) and the attachments, through the Notifyre API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails notifyre_details;

inline constexpr std::string_view kNotifyreApiBase = "https://api.notifyre.com";

class Notifyre : public NotifyService {
 public:
  Secret apikey;
  bool fax = false;
  std::optional<std::string> source;  // "+" and digits
  std::optional<std::string> campaign;
  std::string template_name;
  std::string reference;
  bool hq = true;
  std::string header;
  std::vector<std::string> targets;  // "+" and digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<Notifyre> parse_notifyre_url(const ParsedUrl& url);
MessageLimits notifyre_limits_override(const Notifyre& notifyre);
PlanStep handle_notifyre_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
