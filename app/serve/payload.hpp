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

}  // namespace tidewing::app::serve
