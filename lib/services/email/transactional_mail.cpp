/*
 * Sends mail through services that differ only in a table row: key names, endpoint, headers,
 * accepted statuses and texts are read from the kind. The parser checks the URL and stores a
 * pointer to that row, which the debug form and the plan builder then dereference. The plan
 * builder fills one JSON object with everything the recipients share, then copies it for each
 * target and adds the addresses. A helper adjusts attachment names for the kind that restricts
 * file extensions.
 */
#include "services/email/transactional_mail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "convert/html.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "services/common/debug_forms.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace common_transactional_mail {

// Entries are lower case and without a dot, because the lookup compares them with the lowered text
// after the last dot.
constexpr std::string_view kBrevoExtensions[] = {
    "xlsx",  "xls",    "ods", "docx", "docm", "doc",  "csv",  "pdf",  "txt", "rtf",  "msg",
    "pub",   "mobi",   "ppt", "pptx", "eps",  "odt",  "ics",  "xml",  "css", "html", "htm",
    "shtml", "gif",    "jpg", "jpeg", "png",  "tif",  "tiff", "bmp",  "cgm", "zip",  "tar",
    "ez",    "pkpass", "mp3", "m4a",  "m4v",  "wma",  "ogg",  "flac", "wav", "aif",  "aifc",
    "aiff",  "mp4",    "mov", "avi",  "mkv",  "mpeg", "mpg",  "wmv"};
// Adding or removing an extension requires changing this count too, so the list cannot change
// length unnoticed.
static_assert(std::size(kBrevoExtensions) == 52);

nlohmann::json address_object(const std::string& address) { return {{"email", address}}; }

}  // namespace common_transactional_mail

// Examples: "report.PDF" is kept as it is, "data.bin" becomes "data.bin.txt" and "Makefile"
// becomes "Makefile.txt". ".pdf" becomes ".pdf.txt", because a dot at the very start does not
// begin an extension.
std::string brevo_file_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Only the part after the last slash is judged, so "a.pdf/b" has no extension and gets ".txt".
  // The result still contains the full name with its directories.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  bool accepted = false;
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view before = base.substr(0, dot);
    // Text made only of dots is no stem: for "..pdf" the part before the last dot is ".", so
    // ".txt" is appended.
    const bool has_stem = before.find_first_not_of('.') != std::string_view::npos;
    const std::string extension = utf8::to_ascii_lower(base.substr(dot + 1));
    accepted =
        has_stem && std::find(std::begin(common_transactional_mail::kBrevoExtensions),
                              std::end(common_transactional_mail::kBrevoExtensions),
                              extension) != std::end(common_transactional_mail::kBrevoExtensions);
  }
  return accepted ? std::string(name) : std::string(name) + ".txt";
}

Result<TransactionalMail> parse_transactional_mail_url(const TransactionalMailKind& kind,
                                                       const ParsedUrl& url) {
  const ServiceDetails& details = *kind.details;
  // Sender first, then reply-to, then recipients: the order of the failures.
  auto parsed = parse_keyed_mail_url(details, url, "^[a-zA-Z0-9._-]+$", kind.invalid_key,
                                     kind.invalid_sender);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  TransactionalMail service;
  // Reply-to is optional: without the argument it stays unset, but a value that is no e-mail
  // address fails the whole URL.
  if (const auto reply = arg_decoded(details, url, "reply")) {
    const auto address = e_mail_parse(*reply);
    if (!address)
      return std::unexpected(NotifyError::config(details.name, std::string(kind.invalid_reply)));
    service.reply_to = address->full_email;
  }
  // Stores a pointer and not a copy, so the kind row must outlive the service. A service without
  // it cannot be used, since debug and build_plan dereference it unchecked.
  service.kind = &kind;
  service.apikey = Secret(parsed->apikey);
  service.from_email = std::move(parsed->from_email);
  service.targets = std::move(parsed->targets);
  service.cc = std::move(parsed->cc);
  service.bcc = std::move(parsed->bcc);
  return service;
}

std::string TransactionalMail::debug() const {
  DebugStruct out(kind->type_name);
  out.field("apikey", apikey)
      .field("from_email", from_email)
      .field("reply_to", reply_to)
      .raw("targets", debug_list(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc));
  return out.finish();
}

PlanStep TransactionalMail::build_plan(const PreparedMessage& message,
                                       const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service(std::string(kind->no_recipients)));
  const std::string_view placeholder = BODY_TEXT_PLACEHOLDER;
  nlohmann::json base = nlohmann::json::object();
  base[kind->sender_key] = common_transactional_mail::address_object(from_email);
  base["subject"] = subject_or_placeholder(message.title);
  // Both an HTML and a plain-text body are sent. The format the message already has gets the
  // placeholder, whose text json_body receives below, and the other one is converted here from
  // message.body.
  if (message.body_format == BodyFormat::Html) {
    base[kind->html_key] = std::string(placeholder);
    base[kind->text_key] = html_to_text(message.body);
  } else {
    base[kind->text_key] = std::string(placeholder);
    base[kind->html_key] = escape_html(message.body, true, true);
  }
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      // The index and the kind's extension let a name be made up for an attachment that has none
      // of its own.
      const std::string name = attachment_file_name(a, i, kind->unnamed_extension);
      if (kind->brevo_attachments)
        attachments.push_back(
            {{"content", base64_encode(a.bytes())}, {"name", brevo_file_name(name)}});
      else
        attachments.push_back({{"content", base64_encode(a.bytes())},
                               {"disposition", "attachment"},
                               {"filename", name}});
    }
    base[kind->attachments_key] = std::move(attachments);
  }
  // Without a reply address the key is left out rather than sent empty.
  if (reply_to) base[kind->reply_key] = common_transactional_mail::address_object(*reply_to);

  std::vector<PlanStep> steps;
  for (const std::string& target : targets) {
    // Copies are worked out anew for each target from the full cc and bcc lists, and an empty
    // result leaves its key out of the body.
    const RecipientCopies copies = copies_for(target, cc, bcc);
    // Copied per target so that the cc and bcc of one recipient do not reach the next one's
    // request.
    nlohmann::json body = base;
    if (!copies.bcc.empty()) {
      body["bcc"] = nlohmann::json::array();
      for (const auto& a : copies.bcc)
        body["bcc"].push_back(common_transactional_mail::address_object(a));
    }
    if (!copies.cc.empty()) {
      body["cc"] = nlohmann::json::array();
      for (const auto& a : copies.cc)
        body["cc"].push_back(common_transactional_mail::address_object(a));
    }
    body["to"] = nlohmann::json::array({common_transactional_mail::address_object(target)});
    OutgoingRequest request = new_request_with_agent(
        context, HttpMethod::Post, fmt::format("https://{}{}", kind->host, kind->path));
    // The two header sets exclude each other: the key goes either bare into api-key or as a bearer
    // token into Authorization.
    if (kind->brevo_headers) {
      request = append_header(std::move(request), "Accept", "application/json");
      request = append_header(std::move(request), "api-key", apikey.expose());
    } else {
      request = append_header(std::move(request), "Content-Type", "application/json");
      request = append_header(std::move(request), "Accept", "application/json");
      request = append_header(std::move(request), "Authorization", "Bearer " + apikey.expose());
    }
    request = json_body(std::move(request), body, message.body);
    // The kind's row decides which statuses count as success, and the step is labelled with its
    // target's address.
    steps.push_back(
        labelled_request_step(expect_status(std::move(request), kind->accepted), target));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
