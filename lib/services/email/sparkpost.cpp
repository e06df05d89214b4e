/*
 * Builds the requests for SparkPost's transmissions endpoint and handles their answers, including
 * the repeat after a 429. The URL parser picks the API base address by region while the shared
 * mail parser reads the rest. The plan builder makes the message content once, then gives each
 * recipient group its own headers and recipient list. Each request is paired with a handler that
 * owns a clone of it, because the request itself is given away when sent. On a 429 the handler
 * returns a waiting step that leads to another request and back to the same handler with one
 * attempt fewer.
 */
#include "services/email/sparkpost.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/pairs.hpp"
#include "core/request_step.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/mime.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

namespace sparkpost {

constexpr std::string_view kSchemes[] = {"sparkpost"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html};
constexpr std::string_view kRegions[] = {"us", "eu"};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    kMailBccParam,
    kMailCcParam,
    {.key = "name", .name = "From Name", .type = ArgType::String},
    {.key = "region",
     .name = "Region Name",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    kMailToParam,
    {.key = "headers", .name = "Email Header", .type = ArgType::String, .prefix = "+"},
    {.key = "tokens", .name = "Template Tokens", .type = ArgType::String, .prefix = ":"},
};
// Upper limit of targets per request when batch is set; otherwise each group holds one target. Cc
// and bcc addresses are added to the recipients list on top of the group's targets.
constexpr std::size_t kBatchSize = 2000;
// Counts all sends of a request including the first, so 3 means at most two repeats.
constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::seconds(5);

}  // namespace sparkpost

constinit const ServiceDetails sparkpost_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "sparkpost",
    .name = "SparkPost",
    .schemes = sparkpost::kSchemes,
    .service_url = "https://sparkpost.com",
    .constructor = construct_service<SparkPost, parse_sparkpost_url>,
    .formats = sparkpost::kFormats,
    .templates = kPathKeyedMailTemplates,
    .tokens = kPathKeyedMailTokens,
    .params = sparkpost::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<SparkPost> parse_sparkpost_url(const ParsedUrl& url) {
  const ServiceDetails& details = sparkpost_details;
  std::string api;
  // Does two jobs: it checks the region and, through the reference capture, sets api. It is handed
  // to the shared parser as a callback, so a bad region is reported like the parser's other
  // failures. The text is lowered first, so "EU" works like "eu".
  const auto region = [&]() -> Result<void> {
    const std::string text = utf8::to_ascii_lower(arg_text(details, url, "region"));
    if (text == "us")
      api = fmt::format("https://{}/api/v1", kSparkPostApiHost);
    else if (text == "eu")
      api = fmt::format("https://{}/api/v1", kSparkPostEuApiHost);
    else
      return std::unexpected(
          NotifyError::config(details.name, "the SparkPost region specified is invalid"));
    return {};
  };
  auto parsed = parse_path_keyed_mail_url(
      details, url, "an invalid SparkPost API Key was specified",
      "no SparkPost username was specified", "invalid ~From~ email format", region);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SparkPost sparkpost;
  static_cast<PathKeyedMailUrl&>(sparkpost) = std::move(*parsed);
  // Safe to move only now: the region callback writes api while the parser runs, and a failed
  // parse has already returned.
  sparkpost.api = std::move(api);
  // Template tokens come from the URL's colon-prefixed pairs and later become substitution_data.
  sparkpost.tokens = decode_pairs(url.colon_pairs);
  return sparkpost;
}

std::string SparkPost::debug() const {
  DebugStruct out("SparkPost");
  out.field("apikey", apikey)
      .field("api", api)
      .field("from_name", from_name)
      .field("from_addr", from_addr)
      .raw("targets", debug_pairs(targets))
      .raw("cc", debug_list(cc))
      .raw("bcc", debug_list(bcc))
      .raw("names", debug_pairs(names))
      .raw("headers", debug_pairs(headers))
      .raw("tokens", debug_pairs(tokens))
      .field("batch", batch);
  return out.finish();
}

// The attempts value counts the send just answered. Starting at 3, a first 429 waits and sends
// again with 2, a second 429 waits and sends with 1, and a third 429 fails since 1 is below 2. A
// transport error or another status fails at once without a repeat.
PlanStep sparkpost_response_handler(int attempts, OutgoingRequest copy, Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  if (sent->status == 200) return PlanStep::done();
  if (sent->status == 429 && attempts >= 2) {
    return wait_step(sparkpost::kPause, [attempts, copy = std::move(copy)]() mutable {
      // The send uses up a request, so a clone is sent and the kept copy moves on into the next
      // handler, which may need it for a further repeat.
      OutgoingRequest again = clone_request(copy);
      return PlanStep::request(
          std::move(again), [attempts, copy = std::move(copy)](Result<HttpResponse> next) mutable {
            return sparkpost_response_handler(attempts - 1, std::move(copy), std::move(next));
          });
    });
  }
  return PlanStep::failed(status_error(*sent));
}

PlanStep SparkPost::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::service("there are no SparkPost Email recipients to notify"));
  nlohmann::json content = nlohmann::json::object();
  if (!message.attachments.empty()) {
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      attachments.push_back({{"data", base64_encode(a.bytes())},
                             {"name", attachment_file_name(a, i, "dat")},
                             {"type", a.mime}});
    }
    content["attachments"] = std::move(attachments);
  }
  // An empty name counts as no name; the sender is then shown under the application's description.
  const bool named = from_name && !from_name->empty();
  content["from"] = {{"email", from_addr}, {"name", named ? *from_name : context.asset.app_desc}};
  content[message.body_format == BodyFormat::Html ? "html" : "text"] =
      std::string(BODY_TEXT_PLACEHOLDER);
  content["reply_to"] = quote_display_name(from_name.value_or(""), from_addr);
  // A title that is empty or only blanks becomes ".", so the subject is not blank. Any other title
  // is sent untrimmed.
  content["subject"] = trim_text(message.title).empty() ? std::string(".") : message.title;
  nlohmann::json substitution = nlohmann::json::object();
  // Assignment by key means that a token given twice keeps its later value.
  for (const auto& [key, value] : tokens) substitution[key] = value;
  const std::string url = api + "/transmissions/";

  std::vector<PlanStep> steps;
  for (const MailBatch& group : mail_batches(targets, cc, bcc, batch ? sparkpost::kBatchSize : 1)) {
    // Needs a group with at least one address. This first address is used as header_to for all cc
    // and bcc entries of the group, also when the group holds many targets.
    const std::string& header_to = group.addresses.front();
    nlohmann::json recipients = nlohmann::json::array();
    for (const auto& [name, address] : group.targets) {
      nlohmann::json entry = {{"email", address}};
      if (!name.empty()) entry["name"] = name;
      recipients.push_back({{"address", std::move(entry)}});
    }
    // Copies are ordinary recipients whose header_to names the main recipient. What makes a cc
    // visible is the CC header set below; bcc entries get no such header.
    for (const auto& a : group.cc) {
      nlohmann::json entry = {{"email", a}, {"header_to", header_to}};
      if (const std::string name = noted_name(names, a); !name.empty()) entry["name"] = name;
      recipients.push_back({{"address", std::move(entry)}});
    }
    for (const auto& a : group.bcc)
      recipients.push_back({{"address", {{"email", a}, {"header_to", header_to}}}});
    nlohmann::json group_headers = nlohmann::json::object();
    for (const auto& [name, value] : headers) group_headers[name] = value;
    // Set after the user's headers, so it replaces one of theirs that is also spelled "CC".
    if (!group.cc.empty()) group_headers["CC"] = fmt::to_string(fmt::join(group.cc, ","));
    nlohmann::json batch_content = content;
    // The headers key is left out altogether when there are neither custom headers nor cc
    // addresses.
    if (!group_headers.empty()) batch_content["headers"] = std::move(group_headers);
    const nlohmann::json body = {{"content", std::move(batch_content)},
                                 {"options", {{"click_tracking", false}, {"open_tracking", false}}},
                                 {"recipients", std::move(recipients)},
                                 {"substitution_data", substitution}};
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    // The key is the whole header value, with no "Bearer" in front.
    request = append_header(std::move(request), "Authorization", apikey.expose());
    request = json_body(std::move(request), body, message.body);
    // Must be cloned before the request is moved into the prepared step, and after the body is
    // set, so that a repeat carries the same headers and body.
    OutgoingRequest copy = clone_request(request);
    ResponseHandler handler = [copy = std::move(copy)](Result<HttpResponse> sent) mutable {
      return sparkpost_response_handler(sparkpost::kAttempts, std::move(copy), std::move(sent));
    };
    steps.push_back(labelled_request_step(PreparedRequest{std::move(request), std::move(handler)},
                                          batch_label(group.addresses)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
