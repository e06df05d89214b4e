/*
 * Describes Brevo as a variant of the shared transactional mail service. The registry record
 * brevo_details names parse_brevo_url as the parser, and that hands the URL to the common parser
 * together with kBrevoKind, which holds the JSON keys, API path, error texts and accepted
 * statuses. Record and kind are tied together through the kind's details pointer.
 */
#include "services/email/brevo.hpp"

#include "services/email/mail_api.hpp"
#include "services/email/transactional_mail.hpp"

namespace tidewing::services {

namespace brevo {

constexpr std::string_view kSchemes[] = {"brevo"};
constexpr auto kParams = transactional_params("Reply To Email");
constexpr std::uint16_t kAccepted[] = {200, 201, 202};

}  // namespace brevo

// constinit demands constant initialisation, so the record is complete before any dynamic
// initialiser runs and other static objects may refer to it.
constinit const ServiceDetails brevo_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "brevo",
    .name = "Brevo",
    .schemes = brevo::kSchemes,
    .service_url = "https://www.brevo.com",
    .constructor = construct_service<TransactionalMail, parse_brevo_url>,
    .formats = kTransactionalFormats,
    .templates = kTransactionalTemplates,
    .tokens = kTransactionalTokens,
    .params = brevo::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

namespace brevo {

// Behaviour that differs between kinds belongs in this data; the functions here hold no Brevo
// logic of their own.
const TransactionalMailKind kBrevoKind = {
    .details = &brevo_details,
    .type_name = "Brevo",
    .invalid_key = "an invalid Brevo API Key was specified",
    .invalid_sender = "invalid ~From~ email specified",
    .invalid_reply = "an invalid Brevo Reply To was specified",
    .no_recipients = "there are no Brevo email recipients to notify",
    .sender_key = "sender",
    .html_key = "htmlContent",
    .text_key = "textContent",
    .attachments_key = "attachment",
    .reply_key = "replyTo",
    .unnamed_extension = "txt",
    .host = kBrevoApiHost,
    .path = "/v3/smtp/email",
    .brevo_headers = true,
    .brevo_attachments = true,
    .accepted = kAccepted,
};

}  // namespace brevo

Result<TransactionalMail> parse_brevo_url(const ParsedUrl& url) {
  return parse_transactional_mail_url(brevo::kBrevoKind, url);
}

}  // namespace tidewing::services
