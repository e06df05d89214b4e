/*
 * Builds Notifyre requests for SMS or fax from a URL and reads the replies. The parser settles the
 * mode, and the resulting fax flag then decides the body limit, the recipient type, the shape of
 * the JSON and the endpoint. The plan builder puts all targets into one request and attaches the
 * reply handler to it, which turns the HTTP result into a finished or failed step. Missing targets
 * and a fax without content fail before a request is made.
 */
#include "services/sms/notifyre.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace notifyre {

constexpr std::string_view kSchemes[] = {"notifyre"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}/{targets}"};
constexpr std::array<ArgSpec, 3> kTokens = {{
    kApikeyToken,
    kTargetPhoneToken,
    kOptionalTargetsToken,
}};
constexpr std::string_view kModes[] = {"sms", "fax"};
constexpr std::array<ArgSpec, 8> kParams = {{
    {.key = "campaign", .name = "Campaign Name", .type = ArgType::String},
    {.key = "from", .name = "Source Phone No", .type = ArgType::String},
    {.key = "header", .name = "Fax Header", .type = ArgType::String},
    {.key = "hq", .name = "High Quality", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "sms",
     .values = kModes},
    {.key = "ref", .name = "Client Reference", .type = ArgType::String},
    {.key = "template", .name = "Template Name", .type = ArgType::String},
    kToTargetsParam,
}};

// An absent parameter and a blank one both come back as an empty string, so callers can't tell
// them apart.
std::string trimmed_query(const ParsedUrl& url, std::string_view key) {
  const auto value = query_value_decoded(url, key);
  return value ? std::string(trim_text(*value)) : std::string();
}

constexpr std::uint16_t kReplyStatuses[] = {200};

}  // namespace notifyre

constinit const ServiceDetails notifyre_details = {
    .id = "notifyre",
    .name = "Notifyre",
    .schemes = notifyre::kSchemes,
    .service_url = "https://notifyre.com/",
    .constructor = construct_service<Notifyre, parse_notifyre_url>,
    .formats = notifyre::kFormats,
    .templates = notifyre::kTemplates,
    .tokens = notifyre::kTokens,
    .params = notifyre::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
    .attachments = true,
};

// The host is the API key and the path items are phone numbers. A bad mode or source number
// rejects the whole URL, whereas targets are filtered at the end.
Result<Notifyre> parse_notifyre_url(const ParsedUrl& url) {
  Notifyre notifyre;
  const std::string apikey = url_host(url);
  std::vector<std::string> texts = url_path_items(url);
  append_to_phone_list(texts, url, false);
  if (apikey.empty())
    return std::unexpected(config_error(notifyre_details, "a Notifyre API key must be specified"));
  if (const auto mode = query_value_decoded(url, "mode")) {
    // The given word must be a prefix of the mode's name, not the reverse: "f", "FA" and "fax"
    // select fax, while "faxes" is an error. A blank word is a prefix of both names and selects
    // SMS because that test comes first.
    const std::string word = utf8::to_ascii_lower(trim_text(*mode));
    if (std::string_view("sms").starts_with(word)) {
      notifyre.fax = false;
    } else if (std::string_view("fax").starts_with(word)) {
      notifyre.fax = true;
    } else {
      return std::unexpected(
          config_error(notifyre_details, "the Notifyre mode specified is invalid"));
    }
  }
  // A source that is given but does not pass the check is an error, so a message does not go out
  // with a different sender than the one asked for.
  if (const auto from = query_value_decoded(url, "from")) {
    const auto number = phone_number_check(*from, 10);
    if (!number)
      return std::unexpected(
          config_error(notifyre_details, "the Notifyre source (From) phone # is invalid"));
    notifyre.source = "+" + number->number;
  }
  // A blank campaign leaves the optional unset, which lets build_plan fall back to the application
  // id.
  if (std::string campaign = notifyre::trimmed_query(url, "campaign"); !campaign.empty())
    notifyre.campaign = std::move(campaign);
  // An absent or empty value keeps the member's default of true.
  if (const auto hq = query_value(url, "hq"); hq && !hq->empty())
    notifyre.hq = text_to_bool(*hq, false);
  notifyre.template_name = notifyre::trimmed_query(url, "template");
  notifyre.reference = notifyre::trimmed_query(url, "ref");
  notifyre.header = notifyre::trimmed_query(url, "header");
  notifyre.apikey = apikey;
  // Targets get the same leading "+" as the source. An empty list still parses; build_plan turns
  // it into a failed step.
  for (auto& digits : valid_phone_digits(texts, 10)) notifyre.targets.push_back("+" + digits);
  return notifyre;
}

// Fax text travels as a document, so it gets 32768 instead of the 160 that the service details
// declare for SMS.
MessageLimits notifyre_limits_override(const Notifyre& notifyre) {
  return {.title_maxlen = 0, .body_maxlen = notifyre.fax ? 32768u : 160u};
}

// The limit depends on the mode alone; title, body, format and context play no part.
std::optional<MessageLimits> Notifyre::limits_override(std::string_view, std::string_view,
                                                       BodyFormat, const SendContext&) const {
  return notifyre_limits_override(*this);
}

std::string Notifyre::debug() const {
  DebugStruct out("Notifyre");
  out.field("apikey", apikey)
      .field("fax", fax)
      .field("source", source)
      .field("campaign", campaign)
      .field("template", template_name)
      .field("reference", reference)
      .field("hq", hq)
      .field("header", header)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// Runs on the result of the send. A transport or status error from gateway_reply is passed on as
// it is; otherwise the reply's own "success" field decides.
PlanStep handle_notifyre_response(Result<HttpResponse> sent) {
  auto answer = gateway_reply(std::move(sent), notifyre::kReplyStatuses);
  if (!answer) return PlanStep::failed(std::move(answer.error()));
  // A reply without JSON is treated as an empty object, which has no "success" field and so counts
  // as sent.
  const auto reply = answer->value_or(nlohmann::json::object());
  const auto success = reply.find("success");
  // Only a "success" that is present and not truthy is a failure: false or null fails, while true
  // or a missing field is done.
  if (success == reply.end() || json_truthy(*success)) return PlanStep::done();
  const auto text = reply.find("message");
  // Without a "message" in the reply the error ends in an empty text, and the step still fails.
  return PlanStep::failed(NotifyError::service(
      fmt::format("Notifyre reported failure: {}",
                  text == reply.end() ? std::string() : json_to_string(*text, {}))));
}

// Makes one request for all targets, with the JSON built by one of two branches. Only one of them
// runs, so each may move the recipients out.
PlanStep Notifyre::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty()) return no_valid_targets_step(notifyre_details, NoTargetError::Config);
  // An unset source is sent as an empty string, not left out of the JSON.
  const std::string sender = source.value_or("");
  const std::string campaign_name = campaign.value_or(context.asset.app_id);
  nlohmann::json recipients = nlohmann::json::array();
  for (const auto& target : targets)
    recipients.push_back({{"type", fax ? "fax_number" : "mobile_number"}, {"value", target}});
  nlohmann::json body;
  if (!fax) {
    body = {{"body", std::string(BODY_TEXT_PLACEHOLDER)},
            {"campaignName", campaign_name},
            {"from", sender},
            {"recipients", std::move(recipients)}};
  } else {
    nlohmann::json documents = nlohmann::json::array();
    // The body becomes the first document and attachments follow in their order. It is encoded
    // from the message directly, since a placeholder could not be replaced once inside base64:
    // "Hi" is stored as "SGk=". An empty body adds no document, so a message with one attachment
    // sends just that one.
    if (!message.body.empty())
      documents.push_back(
          {{"base64Str", base64_encode(message.body)}, {"contentType", "text/plain"}});
    for (const auto& attachment : message.attachments)
      documents.push_back(
          {{"base64Str", base64_encode(attachment.bytes())}, {"contentType", attachment.mime}});
    // Reached when the body is empty and there are no attachments.
    if (documents.empty())
      return PlanStep::failed(NotifyError::invalid_message("there is no content to fax"));
    body = {{"campaignName", campaign_name},
            {"clientReference", reference},
            {"documents", std::move(documents)},
            {"header", header},
            {"isHighQuality", hq},
            {"recipients", std::move(recipients)},
            {"scheduledDate", nullptr},
            {"sendFrom", sender},
            {"subject", std::string(BODY_TEXT_PLACEHOLDER)},
            {"templateName", template_name}};
  }
  const std::string url = fmt::format("{}/20220711/{}/send", kNotifyreApiBase, fax ? "fax" : "sms");
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "x-api-token", apikey.expose());
  // The message body is handed over beside the JSON, which holds only the placeholder for it: in
  // "body" for SMS, in "subject" for fax.
  request = json_body(std::move(request), body, message.body);
  return PlanStep::request(std::move(request), handle_notifyre_response);
}

}  // namespace tidewing::services
