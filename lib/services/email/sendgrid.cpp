#include "services/email/sendgrid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/email_list.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace sendgrid {

constexpr std::string_view kSchemes[] = {"sendgrid"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}:{from_email}",
                                           "{schema}://{apikey}:{from_email}/{targets}"};
constexpr std::string_view kKeyPattern = "^[A-Z0-9._-]+$";
constexpr ArgSpec kTokens[] = {
    apikey_token(kKeyPattern),
    {.key = "from_email", .name = "Source Email", .type = ArgType::Email, .required = true},
    kMailTargetEmailToken,
    kMailTargetsToken,
};
constexpr ArgSpec kParams[] = {
    kMailBccParam,
    kMailCcParam,
    {.key = "template", .name = "Template", .type = ArgType::String},
    kMailToParam,
    {.key = "template_data", .name = "Template Data", .type = ArgType::String, .prefix = "+"},
};
constexpr std::uint16_t kAccepted[] = {200, 202};

nlohmann::json address_object(const std::string& address) { return {{"email", address}}; }

}  // namespace sendgrid

// Must stay a constant expression, which constinit enforces. The constexpr arrays above last as
// long as the program, so the table may refer to them.
constinit const ServiceDetails sendgrid_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "sendgrid",
    .name = "SendGrid",
    .schemes = sendgrid::kSchemes,
    .service_url = "https://sendgrid.com",
    .constructor = construct_service<SendGrid, parse_sendgrid_url>,
    .formats = sendgrid::kFormats,
    .templates = sendgrid::kTemplates,
    .tokens = sendgrid::kTokens,
    .params = sendgrid::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<SendGrid> parse_sendgrid_url(const ParsedUrl& url) {
  const ServiceDetails& details = sendgrid_details;
  auto parsed = parse_keyed_mail_url(details, url, sendgrid::kKeyPattern,
                                     "an invalid SendGrid API Key was specified",
                                     "invalid ~From~ email specified");
  // Passes the helper's error on unchanged; parsed may be dereferenced only after this check.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SendGrid sendgrid;
  sendgrid.apikey = Secret(parsed->apikey);
  sendgrid.from_email = std::move(parsed->from_email);
  sendgrid.targets = std::move(parsed->targets);
  sendgrid.cc = std::move(parsed->cc);
  sendgrid.bcc = std::move(parsed->bcc);
  // Without this parameter template_id stays empty, and build_plan then sends neither an id nor
  // the template data.
  sendgrid.template_id = arg_decoded(details, url, "template");
  sendgrid.template_data = url.plus_pairs;
  return sendgrid;
}

// Prints template_data even when no template is set, although build_plan ignores it then. The key
// goes in as a Secret, not as its exposed text.
std::string SendGrid::debug() const {
  DebugStruct out("SendGrid");
  out.field("apikey", apikey)
      .field("from_email", from_email)
      .raw("targets", debug_list(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("template_data", debug_pairs(template_data))
      .field("template", template_id);
  return out.finish();
}

PlanStep SendGrid::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The fields are public and can be filled without the parser, so the list is checked here,
  // before any attachment is encoded.
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::service("there are no SendGrid email recipients to notify"));
  nlohmann::json base = nlohmann::json::object();
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      attachments.push_back({{"content", base64_encode(a.bytes())},
                             {"disposition", "attachment"},
                             {"filename", attachment_file_name(a, i, "dat")},
                             {"type", "application/octet-stream"}});
    }
    base["attachments"] = std::move(attachments);
  }
  // An array of one object with the type and value of the body. The value is a placeholder, and a
  // body that is not Text is labelled text/html.
  base["content"] = nlohmann::json::array(
      {{{"type", message.body_format == BodyFormat::Text ? "text/plain" : "text/html"},
        {"value", std::string(BODY_TEXT_PLACEHOLDER)}}});
  base["from"] = sendgrid::address_object(from_email);
  base["subject"] = subject_or_placeholder(message.title);
  if (template_id) base["template_id"] = *template_id;

  const RecipientPost post = {.url = fmt::format("https://{}/v3/mail/send", kSendGridApiHost),
                              .headers = {{"Content-Type", "application/json"},
                                          {"Authorization", "Bearer " + apikey.expose()}},
                              .accepted = sendgrid::kAccepted};
  const auto body_for = [&](const std::string& target, const RecipientCopies& copies) {
    nlohmann::json personalization = nlohmann::json::object();
    if (!copies.bcc.empty()) {
      personalization["bcc"] = nlohmann::json::array();
      for (const auto& a : copies.bcc)
        personalization["bcc"].push_back(sendgrid::address_object(a));
    }
    if (!copies.cc.empty()) {
      personalization["cc"] = nlohmann::json::array();
      for (const auto& a : copies.cc) personalization["cc"].push_back(sendgrid::address_object(a));
    }
    // Template data counts only together with a template id. A repeated key keeps its last value:
    // the pairs name=Ann and name=Bob give {"name": "Bob"}.
    if (template_id && !template_data.empty()) {
      nlohmann::json data = nlohmann::json::object();
      for (const auto& [key, value] : template_data) data[key] = value;
      personalization["dynamic_template_data"] = std::move(data);
    }
    personalization["to"] = nlohmann::json::array({sendgrid::address_object(target)});
    // The copy keeps base unchanged for the next recipient, at the price of repeating the encoded
    // attachments in each body.
    nlohmann::json body = base;
    // json::array states outright that the single personalisation is sent as a list of one.
    body["personalizations"] = nlohmann::json::array({std::move(personalization)});
    return body;
  };
  // The empty braces fill the place of the reply-to list, which this service does not have.
  return recipient_posts(post, targets, cc, bcc, {}, body_for, message, context);
}

}  // namespace tidewing::services
