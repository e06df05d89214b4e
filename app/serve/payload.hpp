// Reading request bodies into the shapes the endpoints work with: a JSON object, or the fields,
// kept pairs and uploaded files of an URL-encoded or multipart form.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "serve/http.hpp"
#include "sources/sources.hpp"

namespace tidewing::app::serve {

// One file part of a multipart body; `data` points into `buffer`, the request body.
struct Upload {
  std::string filename;
  std::optional<std::string> content_type;  // lower-cased
  SharedBytes buffer;
  std::string_view data;
};

struct FormPayload {
  // Fields named "template[..." or "attach", "attachment", "attachments", in body order.
  QueryPairs kept_pairs;
  // Every field as a string member; a repeated name keeps its last value.
  nlohmann::json object = nlohmann::json::object();
  std::vector<Upload> uploads;
};

// Takes the request's body and parses it as a JSON object; the error is the 400 answer.
std::expected<nlohmann::json, ApiResponse> json_object_body(const ApiRequest& request);

// Takes the request's body and reads it as a form: multipart/form-data by its boundary, any
// other content type as URL-encoded pairs.
FormPayload form_payload(const ApiRequest& request);

// A notify request's body and `X-Bellcry-*` headers mapped into the notification fields.
struct MappedPayload {
  std::optional<std::vector<TemplateVar>> template_vars;  // never empty when set
  std::vector<Upload> uploads;
  std::optional<std::vector<std::string>> attach_values;  // form bodies only
  nlohmann::json fields = nlohmann::json::object();
};

// Applies the ":" query rules, the alert-manager conversion, the type checks and the header
// fields; the body is taken. `key` names the configuration in the mapping error (keyed route).
std::expected<MappedPayload, ApiResponse> map_payload(const ApiRequest& request, bool stateless,
                                                      std::optional<std::string_view> key,
                                                      std::uint64_t max_depth);
// The `X-Bellcry-Title`, `-Type`, `-Tag` and `-Template` headers where the payload left gaps.
std::expected<MappedPayload, ApiResponse> header_fields(const ApiRequest& request,
                                                        MappedPayload payload);
// Absent or null: false; a boolean its value; any number true; a string, array or object
// when not empty.
bool json_field_is_true(const nlohmann::json& fields, std::string_view name);
// Fills "title", "body", "type" and "format" of an alert-manager webhook object where the
// sender gave no non-empty string.
void map_alert_payload(nlohmann::json& object);

}  // namespace tidewing::app::serve
