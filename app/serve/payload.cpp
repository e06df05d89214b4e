#include "serve/payload.hpp"

#include <memory>
#include <utility>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "http/multipart.hpp"

namespace tidewing::app::serve {

std::expected<nlohmann::json, ApiResponse> json_object_body(const ApiRequest& request) {
  const std::string body = take_body(request);
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(error_response(request, 400, "Invalid JSON Payload provided"));
  if (!value.is_object()) {
    return std::unexpected(error_response(request, 400, "The JSON payload must be an object"));
  }
  return value;
}

namespace {

bool is_kept_name(std::string_view name) {
  return (name.size() >= 9 && name.starts_with("template[")) || name == "attach" ||
         name == "attachment" || name == "attachments";
}

}  // namespace

FormPayload form_payload(const ApiRequest& request) {
  FormPayload out;
  QueryPairs pairs;
  if (content_type_essence(request) == "multipart/form-data") {
    const SharedBytes body = std::make_shared<const std::string>(take_body(request));
    const std::string content_type = header_value(request, "content-type").value_or("");
    for (const ReceivedFormPart& part : parse_multipart(content_type, *body)) {
      if (part.filename) {
        Upload upload;
        upload.filename = std::string(trim_text(*part.filename));
        if (part.content_type) upload.content_type = utf8::to_ascii_lower(*part.content_type);
        upload.buffer = body;
        upload.data = part.data;
        out.uploads.push_back(std::move(upload));
      } else if (utf8::is_valid(part.data)) {
        pairs.emplace_back(part.name.value_or(""), std::string(part.data));
      }
    }
  } else {
    const std::string body = take_body(request);
    if (!body.empty()) pairs = split_form_pairs(utf8::decode_lossy(body));
  }
  for (auto& [name, value] : pairs) {
    if (is_kept_name(name)) out.kept_pairs.emplace_back(name, value);
    out.object[name] = std::move(value);
  }
  return out;
}

}  // namespace tidewing::app::serve
