/*
 * Sends a message as a JSON object to an HTTP endpoint taken from the service URL. Parsing sorts
 * the URL's pairs by role: "-" pairs go to the request's query, ":" pairs become edits of the
 * payload. build_plan makes the standard object with a placeholder for the body, applies the
 * edits, and only then writes the text with the real body in it. The edits therefore work on keys
 * and never need to copy the body.
 */
#include "services/webhook/json.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notify_type.hpp"

namespace tidewing::services {

namespace json_webhook {

constexpr std::string_view kSchemes[] = {"json", "jsons"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};

}  // namespace json_webhook

constinit const ServiceDetails json_details = {
    .id = "json",
    .name = "JSON",
    .schemes = json_webhook::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Json, parse_json_url>,
    .formats = json_webhook::kFormats,
    .templates = kWebhookTemplates,
    .tokens = kWebhookTokens,
    .params = kWebhookParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Json> parse_json_url(const ParsedUrl& url) {
  auto endpoint = parse_webhook_endpoint(json_details, url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  Json json;
  json.endpoint = std::move(*endpoint);
  json.params = url.minus_pairs;
  json.payload = url.colon_pairs;
  return json;
}

std::string Json::debug() const {
  DebugStruct out("Json");
  webhook_debug_fields(out, endpoint)
      .raw("params", debug_pairs(params))
      .raw("payload", debug_pairs(payload));
  return out.finish();
}

nlohmann::json build_json_payload(const PreparedMessage& message) {
  // Stays an empty array when there are no attachments, so the "attachments" key is present either
  // way.
  nlohmann::json attachments = nlohmann::json::array();
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& attachment = message.attachments[i];
    nlohmann::json item = nlohmann::json::object();
    item["base64"] = base64_encode(attachment.bytes());
    item["filename"] = attachment_file_name(attachment, i, "dat");
    item["mimetype"] = attachment.mime;
    attachments.push_back(std::move(item));
  }
  // nlohmann::json sorts the keys of an object, so the order of these assignments has no effect on
  // the text.
  nlohmann::json payload = nlohmann::json::object();
  payload["attachments"] = std::move(attachments);
  payload["message"] = std::string(BODY_TEXT_PLACEHOLDER);
  payload["title"] = message.title;
  payload["type"] = std::string(notify_type_name(message.notify_type));
  payload["version"] = "1.0";
  return payload;
}

std::string insert_json_extras(nlohmann::json object, const HeaderList& extras,
                               std::string_view body) {
  if (object.is_object()) {
    // Each change sees the result of those before it: "title" to "a" followed by "a" to "b" leaves
    // the title under "b".
    for (const auto& [name, value] : extras) {
      const auto found = object.find(name);
      if (found == object.end()) {
        object[name] = value;
        continue;
      }
      // The value is taken out and its key erased before the new key is written. This order lets a
      // key be renamed to itself, and avoids using the iterator after an insertion. If the new key
      // already exists, as when "title" is renamed to "type", its old value is overwritten.
      nlohmann::json taken = std::move(*found);
      object.erase(found);
      if (!value.empty()) object[value] = std::move(taken);
    }
  }
  return json_to_string(object, body);
}

PlanStep Json::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = webhook_request(endpoint, context, "application/json");
  request = add_query(std::move(request), params);
  std::string body = insert_json_extras(build_json_payload(message), payload, message.body);
  request = set_body_bytes(std::move(request), make_shared_bytes(std::move(body)));
  return webhook_send(endpoint, std::move(request));
}

}  // namespace tidewing::services
