// The one shape of the Brevo and MailerSend kinds: one JSON request per recipient with the
// sender, subject, an HTML and a plain-text body, attachments, a reply-to address and the
// recipient's copies. A table row per kind gives every difference (keys, endpoint, headers,
// statuses, attachment objects, texts).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

// What the two records share: the formats, the URL form
// "{schema}://{apikey}:{from_email}/{targets}" with its tokens, and the query rows.
inline constexpr BodyFormat kTransactionalFormats[] = {BodyFormat::Html, BodyFormat::Text};
inline constexpr std::string_view kTransactionalTemplates[] = {
    "{schema}://{apikey}:{from_email}", "{schema}://{apikey}:{from_email}/{targets}"};
inline constexpr ArgSpec kTransactionalTokens[] = {
    apikey_token("^[a-zA-Z0-9._-]+$"),
    {.key = "from_email", .name = "Source Email", .type = ArgType::Email, .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
};
// The query rows in key order; only the name of the "reply" row differs between the kinds.
constexpr std::array<ArgSpec, 4> transactional_params(std::string_view reply_name) {
  return {{
      kMailBccParam,
      kMailCcParam,
      {.key = "reply", .name = reply_name, .type = ArgType::String},
      kMailToParam,
  }};
}

struct TransactionalMailKind {
  const ServiceDetails* details;
  std::string_view type_name;  // of the Debug form
  std::string_view invalid_key, invalid_sender, invalid_reply, no_recipients;
  std::string_view sender_key, html_key, text_key, attachments_key, reply_key;
  std::string_view unnamed_extension;
  std::string_view host, path;
  bool brevo_headers;      // Accept + api-key; else Content-Type, Accept, Bearer
  bool brevo_attachments;  // {content, name} with the extension rule; else MailerSend's
  std::span<const std::uint16_t> accepted;
};

class TransactionalMail : public NotifyService {
 public:
  const TransactionalMailKind* kind = nullptr;
  Secret apikey;
  std::string from_email;
  std::optional<std::string> reply_to;
  std::vector<std::string> targets;
  std::vector<std::string> cc, bcc;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<TransactionalMail> parse_transactional_mail_url(const TransactionalMailKind& kind,
                                                       const ParsedUrl& url);

// Brevo's name of an attachment: kept when its extension is on Brevo's list, else ".txt"
// appended.
std::string brevo_file_name(std::string_view name);

}  // namespace tidewing::services
