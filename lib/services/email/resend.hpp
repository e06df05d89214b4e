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
#include "services/email/mail_api.hpp"

namespace tidewing::services {

extern const ServiceDetails resend_details;

class Resend : public NotifyService, public AddressedMail {
 public:
  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Resend> parse_resend_url(const ParsedUrl& url);

}  // namespace tidewing::services
