// Postmark: one JSON POST per recipient to the Postmark e-mail API.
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

extern const ServiceDetails postmark_details;

class Postmark : public NotifyService, public AddressedMail {
 public:
  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Postmark> parse_postmark_url(const ParsedUrl& url);

}  // namespace tidewing::services
