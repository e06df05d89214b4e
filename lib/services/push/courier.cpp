/*
 * Sends one message to a list of recipients through Courier with a single request.
 * parse_courier_url takes the token, recipients, routing channels, extra data and headers from the
 * URL and converts the recipients to JSON up front. build_plan wraps these and the message in one
 * JSON object, in one of two shapes depending on whether a template is set. As all recipients
 * share the request, they also share its outcome and its label.
 */
#include "services/push/courier.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/pairs.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/recipients.hpp"

namespace tidewing::services {

namespace courier {

constexpr std::string_view kSchemes[] = {"courier"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"courier://{auth_token}/{targets}"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "auth_token",
     .name = "Auth Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "targets",
     .name = "Recipients",
     .type = ArgType::List,
     .required = true,
     .delim = "/",
     .note = "e-mail, `+phone` or user id"},
};
// "data" and the header row stand for prefixed pairs, not for single query values; the parser
// reads them from the colon and plus pairs of the URL.
constexpr ArgSpec kParams[] = {
    {.key = "channels", .name = "Routing Channels", .type = ArgType::List, .delim = ", "},
    platform_host_row("api.courier.com"),
    {.key = "template",
     .name = "Template",
     .type = ArgType::String,
     .note = "template id or alias; title and body go to `data`"},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "data", .name = "Message Data", .type = ArgType::String, .prefix = ":"},
    kPlatformHeaderRow,
};

// These are the member names recipient_json uses for a user id, an e-mail address and a phone
// number.
constexpr RecipientMembers kRecipientMembers = {.id_key = "user_id",
                                                .email_key = "email",
                                                .phone_key = "phone_number",
                                                .contacts_are_ids = false};

}  // namespace courier

// Defined here because the full JSON type is included in this file, and creating or destroying the
// list of JSON recipients needs it.
Courier::Courier() = default;
Courier::~Courier() = default;

constinit const ServiceDetails courier_details = {
    .id = "courier",
    .name = "Courier",
    .schemes = courier::kSchemes,
    .service_url = "https://www.courier.com/",
    .constructor = construct_service<Courier, parse_courier_url>,
    .formats = courier::kFormats,
    .templates = courier::kTemplates,
    .tokens = courier::kTokens,
    .params = courier::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// The token, at least one recipient and a usable API base are required, checked in that order; the
// first one that fails decides the error.
Result<Courier> parse_courier_url(const ParsedUrl& url) {
  const auto token = url_host_key(url);
  if (!token)
    return std::unexpected(
        config_error(courier_details, "an invalid Courier auth token was specified"));
  Courier courier;
  courier.token = Secret(*token);
  courier.labels = url_recipients(url, split_items(url.fullpath.value_or("")));
  if (courier.labels.empty())
    return std::unexpected(config_error(courier_details, "no Courier recipients were specified"));
  auto base = url_api_base(courier_details, url, kCourierApiBase);
  if (!base) return std::unexpected(std::move(base.error()));
  courier.base = std::move(*base);
  // One JSON entry is made per label in the same order, so labels and to stay parallel: labels
  // name the recipients in results, to is what gets sent.
  for (const auto& label : courier.labels)
    courier.to.push_back(recipient_json(label, courier::kRecipientMembers));
  courier.template_id = arg_decoded(courier_details, url, "template");
  // The value is decoded before it is split, so an escaped separator divides the list just as a
  // plain one does.
  if (const auto raw = query_value(url, "channels"))
    courier.channels = split_plain(percent_decode(*raw));
  courier.data = decode_pairs(url.colon_pairs);
  courier.headers = decode_pairs(url.plus_pairs);
  return courier;
}

std::string Courier::debug() const {
  DebugStruct out("Courier");
  out.field("token", token)
      .field("base", base)
      .raw("to", nlohmann::json(to).dump())
      .raw("labels", debug_list(labels));
  out.field("template", template_id).raw("channels", debug_list(channels));
  out.raw("data", nlohmann::json(data).dump()).raw("headers", nlohmann::json(headers).dump());
  return out.finish();
}

// The parser guarantees at least one recipient, and nothing here checks it again.
PlanStep Courier::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // A single recipient is sent as a plain object, two or more as an array.
  nlohmann::json inner = {{"to", to.size() == 1 ? to.front() : nlohmann::json(to)}};
  nlohmann::json message_data = nlohmann::json::object();
  // With a template, title and body travel as data for it to use; without one they form the
  // content directly. Either way the body is a placeholder until json_body receives message.body.
  if (template_id) {
    inner["template"] = *template_id;
    message_data["title"] = message.title;
    message_data["body"] = std::string(BODY_TEXT_PLACEHOLDER);
  } else {
    inner["content"] = {{"title", message.title}, {"body", std::string(BODY_TEXT_PLACEHOLDER)}};
  }
  // The URL's pairs are written after title and body, so with a template a pair named "title"
  // replaces the message title.
  for (const auto& [key, value] : data) message_data[key] = value;
  inner["data"] = std::move(message_data);
  // Without channels the routing member is left out altogether.
  if (!channels.empty()) inner["routing"] = {{"method", "single"}, {"channels", channels}};
  OutgoingRequest request =
      new_request_with_agent(context, HttpMethod::Post, fmt::format("{}/send", base));
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "Accept", "application/json");
  request = bearer_auth(std::move(request), token.expose());
  // The URL's headers are applied after the content type, accept and authorization headers, so
  // keep this order when adding more.
  request = set_headers(std::move(request), HeaderList(headers.begin(), headers.end()));
  request =
      json_body(std::move(request), nlohmann::json{{"message", std::move(inner)}}, message.body);
  return labelled_request_step(PlanStep::request(expect_success(std::move(request))),
                               batch_label(labels));
}

}  // namespace tidewing::services
