// Brevo: transactional e-mail, one request per recipient (the shape shared with
// MailerSend is email/transactional_mail.hpp).
#pragma once

#include <memory>

#include "core/registry.hpp"
#include "services/email/transactional_mail.hpp"

namespace tidewing::services {

extern const ServiceDetails brevo_details;

Result<TransactionalMail> parse_brevo_url(const ParsedUrl& url);

}  // namespace tidewing::services
