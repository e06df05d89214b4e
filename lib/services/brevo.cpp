/*
 * Describes Brevo as data for the shared transactional mail code and holds no request logic of its
 * own. brevo_details tells the registry which URLs, arguments and limits apply, while kBrevoKind
 * gives the mail code the JSON field names, error texts, endpoint and accepted statuses. The two
 * are linked in both directions: the details name parse_brevo_url as constructor, and that
 * function hands over kBrevoKind, which points back to the details.
 */
#include "services/brevo.hpp"

#include "services/common/mail_api.hpp"
#include "services/common/transactional_mail.hpp"

namespace tidewing::services {

namespace brevo {

constexpr std::string_view kSchemes[] = {"brevo"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html, BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{from_email}",
                                           "{schema}://{apikey}:{from_email}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_email"};
constexpr std::string_view kSetsTargets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "apikey", .name = "API Key", .type = ArgType::String, .required = true,
     .secret = true, .pattern = "^[a-zA-Z0-9._-]+$"},
    {.key = "from_email", .name = "Source Email", .type = ArgType::Email, .required = true},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    {.key = "targets", .name = "Targets", .type = ArgType::List, .delim = "/",
     .group = kTargetGroup},
};
constexpr ArgSpec kParams[] = {
    {.key = "bcc", .name = "Blind Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "cc", .name = "Carbon Copy", .type = ArgType::List, .delim = ", "},
    {.key = "reply", .name = "Reply To Email", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kSetsTargets},
};
constexpr std::uint16_t kAccepted[] = {200, 201, 202};

}  // namespace brevo

// The constructor is named directly, without the construct_service wrapper other services use,
// because parse_brevo_url already returns a pointer to the base class.
constinit const ServiceDetails brevo_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "brevo",
    .name = "Brevo",
    .schemes = brevo::kSchemes,
    .service_url = "https://www.brevo.com",
    .constructor = parse_brevo_url,
    .formats = brevo::kFormats,
    .templates = brevo::kTemplates,
    .tokens = brevo::kTokens,
    .params = brevo::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 0,
    .attachments = true,
};

namespace brevo {

// The keys ending in _key are the names Brevo's JSON uses, so a change there changes the request
// that is sent. The row is handed on by reference and holds the address of brevo_details, so both
// need to stay objects of static lifetime.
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

Result<std::unique_ptr<NotifyService>> parse_brevo_url(const ParsedUrl& url) {
  return parse_transactional_mail_url(brevo::kBrevoKind, url);
}

}  // namespace tidewing::services
