/*
 * Turns a parsed URL into a mail sender and a prepared message into JSON POST requests for the
 * SMTP2Go send endpoint. The parser takes over the shared key-in-path mail settings, and the plan
 * builder later reads them. For each message it first fills a JSON object with what all requests
 * have in common, then copies it for each recipient group and adds that group's addresses. Nothing
 * is sent here: the requests come back as labelled steps of one plan, and a response other than
 * 200 is not accepted.
 */
#include "services/email/smtp2go.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace smtp2go {

constexpr std::string_view kSchemes[] = {"smtp2go"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    kMailBccParam,
    kMailCcParam,
    {.key = "name", .name = "From Name", .type = ArgType::String},
    kMailToParam,
    {.key = "headers", .name = "Email Header", .type = ArgType::String, .prefix = "+"},
};
constexpr std::uint16_t kAccepted[] = {200};
// Upper limit of targets in one request when batch is set; without batch the limit passed on is 1.
// With 250 targets, batch mode therefore needs at least three requests.
constexpr std::size_t kBatchSize = 100;

}  // namespace smtp2go

constinit const ServiceDetails smtp2go_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "smtp2go",
    .name = "SMTP2Go",
    .schemes = smtp2go::kSchemes,
    .service_url = "https://www.smtp2go.com",
    .constructor = construct_service<Smtp2Go, parse_smtp2go_url>,
    .formats = smtp2go::kFormats,
    .templates = kPathKeyedMailTemplates,
    .tokens = kPathKeyedMailTokens,
    .params = smtp2go::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Smtp2Go> parse_smtp2go_url(const ParsedUrl& url) {
  const ServiceDetails& details = smtp2go_details;
  auto parsed =
      parse_path_keyed_mail_url(details, url, "an invalid SMTP2Go API Key was specified",
                                "no SMTP2Go username was specified", "invalid ~From~ email format");
  // The shared parser words the failures with the texts given above, so its error is passed on
  // unchanged.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Smtp2Go smtp2go;
  // Assigns only the base part of the object. That is complete because Smtp2Go adds no fields of
  // its own; a field added later has to be set separately here.
  static_cast<PathKeyedMailUrl&>(smtp2go) = std::move(*parsed);
  return smtp2go;
}

std::string Smtp2Go::debug() const {
  DebugStruct out("Smtp2Go");
  out.field("apikey", apikey)
      .field("from_name", from_name)
      .field("from_addr", from_addr)
      .raw("targets", debug_pairs(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("names", debug_pairs(names))
      .raw("headers", debug_pairs(headers))
      .field("batch", batch);
  return out.finish();
}

PlanStep Smtp2Go::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Checked before any JSON is built, so a URL without targets gives a failed step rather than an
  // empty plan.
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Email recipients to notify"));
  nlohmann::json base = nlohmann::json::object();
  // The key travels in the body and not in a header, so every request body holds the secret in
  // plain text.
  base["api_key"] = apikey.expose();
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      attachments.push_back({{"fileblob", base64_encode(a.bytes())},
                             {"filename", attachment_file_name(a, i, "dat")},
                             {"mimetype", a.mime}});
    }
    base["attachments"] = std::move(attachments);
  }
  // Only the placeholder goes into the JSON; the real text is handed to json_body separately
  // below. The key follows the body format, so a request has either html_body or text_body and not
  // both.
  base[message.body_format == BodyFormat::Html ? "html_body" : "text_body"] =
      std::string(BODY_TEXT_PLACEHOLDER);
  base["sender"] = quote_display_name(from_name.value_or(""), from_addr);
  base["subject"] = message.title;

  std::vector<PlanStep> steps;
  for (const MailBatch& group : mail_batches(targets, cc, bcc, batch ? smtp2go::kBatchSize : 1)) {
    nlohmann::json to = nlohmann::json::array();
    for (const auto& [name, address] : group.targets)
      to.push_back(quote_display_name(name, address));
    // Each group works on its own copy, so the copies and recipients of one group cannot leak into
    // the next.
    nlohmann::json body = base;
    if (!group.bcc.empty()) body["bcc"] = group.bcc;
    if (!group.cc.empty()) {
      nlohmann::json copy_cc = nlohmann::json::array();
      // Cc addresses get the display name noted for them, while the bcc list above goes out as
      // bare addresses.
      for (const auto& a : group.cc) copy_cc.push_back(quote_display_name(noted_name(names, a), a));
      body["cc"] = std::move(copy_cc);
    }
    if (!headers.empty()) {
      // Headers are sent as a list of header/value objects, so a name given twice stays as two
      // entries.
      nlohmann::json custom = nlohmann::json::array();
      for (const auto& [name, value] : headers)
        custom.push_back({{"header", name}, {"value", value}});
      body["custom_headers"] = std::move(custom);
    }
    body["to"] = std::move(to);
    OutgoingRequest request = new_request_with_agent(
        context, HttpMethod::Post, fmt::format("https://{}/v3/email/send", kSmtp2GoApiHost));
    request = append_header(std::move(request), "Accept", "application/json");
    request = json_body(std::move(request), body, message.body);
    steps.push_back(labelled_request_step(expect_status(std::move(request), smtp2go::kAccepted),
                                          batch_label(group.addresses)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
