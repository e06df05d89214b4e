// What the e-mail API kinds share: the copies each recipient's request carries (a recipient
// never stands in its own Cc, Bcc or Reply-To, an address in Cc and Bcc only as Bcc), the
// display forms of addresses with noted names, the subject placeholder and the labelled
// per-recipient requests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/email_list.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"
#include "http/request.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

// The provider API hosts, reviewed here in one place (HTTPS, default port).
inline constexpr std::string_view kBrevoApiHost = "api.brevo.com";
inline constexpr std::string_view kMailerSendApiHost = "api.mailersend.com";
// Office 365: the Microsoft identity platform (tokens) and the Microsoft Graph API.
inline constexpr std::string_view kMicrosoftLoginBase = "https://login.microsoftonline.com";
inline constexpr std::string_view kMicrosoftGraphBase = "https://graph.microsoft.com";
inline constexpr std::string_view kMailgunApiHost = "api.mailgun.net";
inline constexpr std::string_view kMailgunEuApiHost = "api.eu.mailgun.net";
inline constexpr std::string_view kPostmarkApiHost = "api.postmarkapp.com";
inline constexpr std::string_view kResendApiHost = "api.resend.com";
inline constexpr std::string_view kSendGridApiHost = "api.sendgrid.com";
inline constexpr std::string_view kSendPulseApiHost = "api.sendpulse.com";
inline constexpr std::string_view kSmtp2GoApiHost = "api.smtp2go.com";
inline constexpr std::string_view kSparkPostApiHost = "api.sparkpost.com";
inline constexpr std::string_view kSparkPostEuApiHost = "api.eu.sparkpost.com";

// The URL rows the mail API kinds share: the recipients in the path (one group, or plain
// "Target Emails"), the copies and the "to" query value.
inline constexpr std::string_view kMailTargetGroup[] = {"target_email"};
inline constexpr std::string_view kMailSetsTargets[] = {"targets"};
inline constexpr ArgSpec kMailTargetEmailToken = {
    .key = "target_email", .name = "Target Email", .type = ArgType::Email};
inline constexpr ArgSpec kMailTargetsToken = targets_arg(kMailTargetGroup);
inline constexpr ArgSpec kMailTargetEmailsToken = {
    .key = "targets", .name = "Target Emails", .type = ArgType::List, .delim = "/"};
inline constexpr ArgSpec kMailBccParam = {
    .key = "bcc", .name = "Blind Carbon Copy", .type = ArgType::List, .delim = ", "};
inline constexpr ArgSpec kMailCcParam = {
    .key = "cc", .name = "Carbon Copy", .type = ArgType::List, .delim = ", "};
inline constexpr ArgSpec kMailToParam = {
    .key = "to", .type = ArgType::String, .sets = kMailSetsTargets};

// The "{schema}://{user}@{host}/{apikey}/{targets}" form (Mailgun, SMTP2Go, SparkPost): its
// templates, the sender's rows, and the tokens of the kinds that take plain "Target Emails".
inline constexpr std::string_view kPathKeyedMailTemplates[] = {
    "{schema}://{user}@{host}/{apikey}/", "{schema}://{user}@{host}/{apikey}/{targets}"};
inline constexpr ArgSpec kMailDomainToken = {
    .key = "host", .name = "Domain", .type = ArgType::String, .required = true};
inline constexpr ArgSpec kMailUserToken = {
    .key = "user", .name = "User Name", .type = ArgType::String, .required = true};
inline constexpr ArgSpec kPathKeyedMailTokens[] = {
    kApikeyToken,
    kMailDomainToken,
    kMailTargetEmailsToken,
    kMailUserToken,
};

struct RecipientCopies {
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::vector<std::string> reply_to;
};

// The lists of one recipient's message, each in its own order.
RecipientCopies copies_for(std::string_view recipient, const std::vector<std::string>& cc,
                           const std::vector<std::string>& bcc,
                           const std::vector<std::string>& reply_to = {});

// "Name <address>" with the name noted for the address, or the bare address.
std::string display_form(const RecipientList& names, std::string_view address);
std::vector<std::string> display_forms(const RecipientList& names,
                                       const std::vector<std::string>& addresses);

// The title, or "<no subject>" when it is empty.
std::string subject_or_placeholder(std::string_view title);

// The parsed full addresses of `texts` (each split as an address list), in order, duplicates
// kept; with `names`, each address's display name is noted there.
std::vector<std::string> parse_recipients(const std::vector<std::string>& texts,
                                          RecipientList* names = nullptr);

// The sender and recipients of a "{schema}://{apikey}:{local}@{domain}/{targets}" URL: with a
// non-empty `from` query value the host is the first recipient text and `from` (decoded) the
// sender; else the sender is the password (else the user) "@" the host. The path items and a
// non-empty `to` value follow as recipient texts.
struct ApiAddressing {
  std::string sender;
  std::vector<std::string> target_texts;
};
ApiAddressing api_addressing(const ParsedUrl& url);

// The full addresses of `items`, each read by e_mail_list_add, without repeats.
std::vector<std::string> collect_copies(const std::vector<std::string>& items, bool set_names,
                                        RecipientList& names);

// The fields of the kinds that keep a key, a sender, recipients, noted names and copies, and
// their one debug form.
struct AddressedMail {
  Secret apikey;
  std::pair<std::string, std::string> from;  // (display name, address)
  std::vector<std::string> targets;
  RecipientList names;
  std::vector<std::string> cc, bcc, reply_to;
};
std::string api_mail_debug(std::string_view type, const AddressedMail& mail);

// A "{schema}://{apikey}:{local}@{domain}/{targets}" URL with the key as the user and the
// sender's local part as the password: host and port checked, key matched against
// `key_pattern` (case ignored), sender parsed, recipients from the path and `to` (the sender
// when there are none), cc and bcc as plain address lists.
struct KeyedMailUrl {
  std::string apikey;
  std::string from_email;
  std::vector<std::string> targets;
  std::vector<std::string> cc, bcc;
};
Result<KeyedMailUrl> parse_keyed_mail_url(const ServiceDetails& details, const ParsedUrl& url,
                                          std::string_view key_pattern,
                                          std::string_view invalid_key,
                                          std::string_view invalid_sender);

// The key of a "{schema}://{user}@{domain}/{apikey}/{targets}" URL (its first path item,
// checked), the path items after it and the decoded user; `invalid_key` and `no_user` are the
// errors of a missing key and user.
struct PathKeyAndUser {
  std::string apikey;
  std::vector<std::string> items;
  std::string user;
};
Result<PathKeyAndUser> parse_path_key_and_user(const ServiceDetails& details, const ParsedUrl& url,
                                               std::string_view invalid_key,
                                               std::string_view no_user);
// The (name, address) recipients of the path items and a non-empty `to` value, each text an
// address list; the sender (with `sender_name`) when there are none.
std::vector<std::pair<std::string, std::string>> path_recipients(std::vector<std::string> items,
                                                                 const ParsedUrl& url,
                                                                 std::string_view sender_name,
                                                                 const std::string& sender);

// A "{schema}://{user}@{domain}/{apikey}/{targets}" URL: the first path item is the key, the
// user and host the sender. `after_user` runs between the user check and the sender parse and
// may fail the URL (a region check). Recipients from the path and `to` (the sender with its
// `name` when there are none), cc and bcc with their names in one list, "+" headers decoded.
// The kinds of this URL form keep these fields as they are.
struct PathKeyedMailUrl {
  Secret apikey;
  std::optional<std::string> from_name;
  std::string from_addr;
  std::vector<std::pair<std::string, std::string>> targets;  // (name, address)
  std::vector<std::string> cc, bcc;
  RecipientList names;
  QueryPairs headers;
  bool batch = false;
};
Result<PathKeyedMailUrl> parse_path_keyed_mail_url(
    const ServiceDetails& details, const ParsedUrl& url, std::string_view invalid_key,
    std::string_view no_user, std::string_view invalid_from,
    const std::function<Result<void>()>& after_user = {});

// Where the one-recipient-a-request kinds post: the URL, the headers after the User-Agent (in
// order) and the statuses that count as sent.
struct RecipientPost {
  std::string url;
  HeaderList headers;
  std::span<const std::uint16_t> accepted;
};
// The JSON body of one recipient's request, given its copies (copies_for); the message body
// stands as BODY_TEXT_PLACEHOLDER.
using RecipientBody =
    std::function<nlohmann::json(const std::string& target, const RecipientCopies& copies)>;
// One POST a recipient, in order, each labelled with its recipient and run whatever the others
// give.
PlanStep recipient_posts(const RecipientPost& post, const std::vector<std::string>& targets,
                         const std::vector<std::string>& cc, const std::vector<std::string>& bcc,
                         const std::vector<std::string>& reply_to, const RecipientBody& body_for,
                         const PreparedMessage& message, const SendContext& context);

// The label of a batch: "a@x, b@x" for fewer than four recipients, else "{n} recipients".
std::string batch_label(const std::vector<std::string>& addresses);

// One request of a send that carries up to `size` recipients each (1 outside batch mode, 0
// counts as 1): its (name, address) targets, their addresses, and the copies it carries, each
// in its list's order: the cc addresses neither among the batch's recipients nor in bcc, and
// the bcc addresses not among them.
struct MailBatch {
  std::span<const std::pair<std::string, std::string>> targets;
  std::vector<std::string> addresses;
  std::vector<std::string> cc, bcc;
};
std::vector<MailBatch> mail_batches(std::span<const std::pair<std::string, std::string>> targets,
                                    const std::vector<std::string>& cc,
                                    const std::vector<std::string>& bcc, std::size_t size);

// The display name `names` notes for an address; "" when none.
std::string noted_name(const RecipientList& names, std::string_view address);

}  // namespace tidewing::services
