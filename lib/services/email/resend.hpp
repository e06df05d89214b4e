// Resend: one JSON POST per recipient to the Resend e-mail API.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/email_list.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails resend_details;

class Resend : public NotifyService {
 public:
  Secret apikey;
  std::pair<std::string, std::string> from;  // (display name, address)
  std::vector<std::string> targets;
  RecipientList names;
  std::vector<std::string> cc, bcc, reply_to;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<std::unique_ptr<NotifyService>> parse_resend_url(const ParsedUrl& url);
PlanStep plan_resend(const Resend& resend, const PreparedMessage& message,
                     const SendContext& context);

}  // namespace tidewing::services
