// MailerSend: transactional e-mail, one request per recipient (the shape shared with
// Brevo is email/transactional_mail.hpp).
#pragma once

#include <memory>

#include "core/registry.hpp"
#include "services/email/transactional_mail.hpp"

namespace tidewing::services {

extern const ServiceDetails mailersend_details;

Result<TransactionalMail> parse_mailersend_url(const ParsedUrl& url);

}  // namespace tidewing::services
