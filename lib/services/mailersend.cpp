/*
 * Describes the MailerSend mail service as plain data and hands it to the shared transactional
 * mail parser, so no request logic lives here. The details record holds the URL shapes, arguments
 * and limits, while the mail kind holds the JSON field names, error texts, endpoint and accepted
 * statuses. The two refer to each other's surroundings: the details record names the parse
 * function, that function passes on the kind, and the kind points back to the details record.
 */
#include "services/mailersend.hpp"

#include "services/common/mail_api.hpp"
#include "services/common/transactional_mail.hpp"

namespace tidewing::services {

namespace mailersend {

constexpr std::string_view kSchemes[] = {"mailersend"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html, BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{from_email}",
                                           "{schema}://{apikey}:{from_email}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_email"};
constexpr std::string_view kSetsTargets[] = {"targets"};
// No template contains target_email; it is declared because the targets list names it in its
// group. Only the API key and the source email are marked required.
constexpr ArgSpec kTokens[] = {
    {.key = "apikey", .name = "API Key", .type = ArgType::String, .required = true,
     .secret = true, .pattern = "^[a-zA-Z0-9._-]+$"},
    {.key = "from_email", .name = "Source Email", .type = ArgType::Email, .required = true},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    {.key = "targets", .name = "Targets", .type = ArgType::List, .delim = "/",
     .group = kTargetGroup},
};
// The "to" parameter has no display name of its own; its sets entry refers it to the targets
// token.
constexpr ArgSpec kParams[] = {
    {.key = "bcc", .name = "Blind Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "cc", .name = "Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "reply", .name = "Reply To", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kSetsTargets},
};
// HTTP 202 means accepted but not yet processed, so it counts as success beside 200.
constexpr std::uint16_t kAccepted[] = {200, 202};

}  // namespace mailersend

// constinit makes the compiler reject a field that needs run-time initialisation, so the record is
// ready before dynamic initialisers run.
constinit const ServiceDetails mailersend_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "mailersend",
    .name = "MailerSend",
    .schemes = mailersend::kSchemes,
    .service_url = "https://www.mailersend.com",
    .constructor = parse_mailersend_url,
    .formats = mailersend::kFormats,
    .templates = mailersend::kTemplates,
    .tokens = mailersend::kTokens,
    .params = mailersend::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 0,
    .attachments = true,
};

namespace mailersend {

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

Result<std::unique_ptr<NotifyService>> parse_mailersend_url(const ParsedUrl& url) {
  return parse_transactional_mail_url(mailersend::kMailerSendKind, url);
}

}  // namespace tidewing::services
