// Tables of service URLs and the requests they make: each row maps a URL (and a message) to
// the requests sent, field by field (method and URL with its query, every header in order,
// the parsed body), or to the exact configuration error. Form bodies are read with Python's
// parse_qsl and Basic credentials decoded with Python's base64.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat_support.hpp"

namespace tidewing::test::chat {

enum class BodyKind { Json, Form, Raw };

struct ExpectedRequest {
  std::string line;                  // "POST https://host/path?query"
  std::vector<std::string> headers;  // every header as "Name: value", in order; "Name: *"
                                     // takes any value; Basic shows as "Basic user:password"
  nlohmann::json body;               // parsed JSON, [[key, value], ...] pairs, or the text
  BodyKind kind = BodyKind::Json;
};

struct RequestRow {
  std::string url;
  std::vector<ExpectedRequest> requests = {};
  std::string title = "";
  std::string body = "body";
  BodyFormat input_format = BodyFormat::Unset;
  std::string error = {};       // the configuration error: the URL is refused
  std::string send_error = {};  // the errors of the send, joined by " | "; "": delivered
};

// Each header as "Name: value", Basic credentials decoded.
std::vector<std::string> header_lines(const RecordedRequest& request);
// The form pairs as Python's urllib.parse.parse_qsl reads them.
nlohmann::json python_form(std::string_view body);

void check_rows(std::span<const RequestRow> rows);

}  // namespace tidewing::test::chat
