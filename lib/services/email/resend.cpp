#include "services/email/resend.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace resend {

constexpr std::string_view kSchemes[] = {"resend"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{from_addr}",
                                           "{schema}://{apikey}:{from_addr}/{targets}"};
// Lists upper-case letters alone, so it depends on the "i" flag that parse_resend_url passes. The
// plus sign makes an empty key fail.
constexpr std::string_view kKeyPattern = "^[A-Z0-9._-]+$";
constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
    {.key = "from_addr", .name = "Source Email", .type = ArgType::Email, .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
};
constexpr ArgSpec kParams[] = {
    {.key = "apikey", .name = "API Key", .type = ArgType::String},
    kMailBccParam,
    kMailCcParam,
    {.key = "from", .name = "From Address", .type = ArgType::String},
    {.key = "name", .name = "From Name", .type = ArgType::String},
    {.key = "reply", .name = "Reply To", .type = ArgType::List, .delim = ", "},
    kMailToParam,
};
constexpr std::uint16_t kAccepted[] = {200, 202};

}  // namespace resend

// constinit makes the compiler reject an initialiser that needs run-time work, so the table is
// ready before dynamic initialisers in other sources can read it.
constinit const ServiceDetails resend_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "resend",
    .name = "Resend",
    .schemes = resend::kSchemes,
    .service_url = "https://resend.com",
    .constructor = construct_service<Resend, parse_resend_url>,
    .formats = resend::kFormats,
    .templates = resend::kTemplates,
    .tokens = resend::kTokens,
    .params = resend::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Resend> parse_resend_url(const ParsedUrl& url) {
  const ServiceDetails& details = resend_details;
  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  // The apikey argument wins over the user part. With neither, the key is an empty string, which
  // the pattern check below refuses.
  std::string apikey = arg_decoded(details, url, "apikey")
                           .value_or(url.user ? percent_decode(*url.user) : std::string());
  ApiAddressing addressing = api_addressing(url);
  std::string& sender = addressing.sender;
  const std::vector<std::string>& target_texts = addressing.target_texts;
  if (const auto name = query_value(url, "name"); name && !name->empty()) {
    // Runs just when a name is given; otherwise e_mail_parse alone judges the sender. The cast
    // matters where char is signed: the byte 0xC3 would compare as -61 and slip past the test.
    if (std::any_of(sender.begin(), sender.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return fail("invalid ~From~ email specified");
    sender = quote_display_name(*name, sender);
  }

  const auto key = regex_check(apikey, resend::kKeyPattern, "i");
  if (!key) return fail("an invalid Resend API Key was specified");
  const auto from = e_mail_parse(sender);
  if (!from) return fail("invalid ~From~ email specified");

  Resend resend;
  resend.apikey = Secret(*key);
  resend.from = {from->name, from->full_email};
  e_mail_name_address(resend.names, from->full_email, from->name);
  resend.targets = parse_recipients(target_texts);
  // With no recipient left after parsing, the message goes to the sender, so targets is never
  // empty in a successful result.
  if (resend.targets.empty()) resend.targets.push_back(from->full_email);
  resend.cc = collect_copies(query_list(url, "cc"), true, resend.names);
  resend.bcc = collect_copies(query_list(url, "bcc"), false, resend.names);
  if (const auto reply = query_value(url, "reply"); reply && !reply->empty())
    resend.reply_to = collect_copies({std::string(*reply)}, true, resend.names);
  return resend;
}

std::string Resend::debug() const { return api_mail_debug("Resend", *this); }

PlanStep Resend::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json base = nlohmann::json::object();
  base["from"] = quote_display_name(from.first, from.second);
  base["subject"] = subject_or_placeholder(message.title);
  // A Text body goes under "text" and any other format under "html". The value is a placeholder;
  // the message itself is passed to recipient_posts below.
  base[message.body_format == BodyFormat::Text ? "text" : "html"] =
      std::string(BODY_TEXT_PLACEHOLDER);
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      // JSON cannot hold raw bytes, hence the base64. The type is the generic one whatever the
      // attachment contains.
      attachments.push_back({{"content", base64_encode(a.bytes())},
                             {"disposition", "attachment"},
                             {"filename", attachment_file_name(a, i, "dat")},
                             {"type", "application/octet-stream"}});
    }
    base["attachments"] = std::move(attachments);
  }
  const RecipientPost post = {.url = fmt::format("https://{}/emails", kResendApiHost),
                              .headers = {{"Content-Type", "application/json"},
                                          {"Authorization", "Bearer " + apikey.expose()}},
                              .accepted = resend::kAccepted};
  // Works on a copy of base, so one recipient's copies cannot carry over to the next. base is
  // captured by reference, which ties the callback to this call of build_plan. An empty list
  // leaves its key out; cc and reply_to go through display_forms, while bcc stays as stored.
  const auto body_for = [&](const std::string& target, const RecipientCopies& copies) {
    nlohmann::json body = base;
    body["to"] = target;
    if (!copies.cc.empty()) body["cc"] = display_forms(names, copies.cc);
    if (!copies.bcc.empty()) body["bcc"] = copies.bcc;
    if (!copies.reply_to.empty()) body["reply_to"] = display_forms(names, copies.reply_to);
    return body;
  };
  return recipient_posts(post, targets, cc, bcc, reply_to, body_for, message, context);
}

}  // namespace tidewing::services
