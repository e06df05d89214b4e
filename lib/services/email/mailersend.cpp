/*
 * Plugs MailerSend into the shared transactional e-mail code by data alone. mailersend_details
 * names the parser that handles a mailersend URL, and parse_mailersend_url passes kMailerSendKind
 * to the common parser, which returns the TransactionalMail. No request is built here, so a change
 * in sending behaviour belongs in the shared code, while key names, endpoint and texts are changed
 * here.
 */
#include "services/email/mailersend.hpp"

#include "services/email/mail_api.hpp"
#include "services/email/transactional_mail.hpp"

namespace tidewing::services {

namespace mailersend {

constexpr std::string_view kSchemes[] = {"mailersend"};
constexpr auto kParams = transactional_params("Reply To");
constexpr std::uint16_t kAccepted[] = {200, 202};

}  // namespace mailersend

constinit const ServiceDetails mailersend_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "mailersend",
    .name = "MailerSend",
    .schemes = mailersend::kSchemes,
    .service_url = "https://www.mailersend.com",
    .constructor = construct_service<TransactionalMail, parse_mailersend_url>,
    .formats = kTransactionalFormats,
    .templates = kTransactionalTemplates,
    .tokens = kTransactionalTokens,
    .params = mailersend::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

namespace mailersend {

// The details pointer and the accepted list refer to objects with static storage, so they stay
// valid for as long as the program runs.
const TransactionalMailKind kMailerSendKind = {
    .details = &mailersend_details,
    .type_name = "MailerSend",
    .invalid_key = "an invalid MailerSend API Key was specified",
    .invalid_sender = "invalid MailerSend From email specified",
    .invalid_reply = "an invalid MailerSend Reply To was specified",
    .no_recipients = "there are no MailerSend email recipients to notify",
    .sender_key = "from",
    .html_key = "html",
    .text_key = "text",
    .attachments_key = "attachments",
    .reply_key = "reply_to",
    .unnamed_extension = "dat",
    .host = kMailerSendApiHost,
    .path = "/v1/email",
    .brevo_headers = false,
    .brevo_attachments = false,
    .accepted = kAccepted,
};

}  // namespace mailersend

Result<TransactionalMail> parse_mailersend_url(const ParsedUrl& url) {
  return parse_transactional_mail_url(mailersend::kMailerSendKind, url);
}

}  // namespace tidewing::services
