// The JSON webhook: one compact JSON object (version, title, message, type and the
// attachments in base64) posted, or sent with the chosen method, to any HTTP endpoint. The
// object itself, the json-family payload, is shared with the kinds that write the same
// record elsewhere (the File service).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

extern const ServiceDetails json_details;

class Json : public NotifyService {
 public:
  WebhookEndpoint endpoint;
  HeaderList params;   // the "-" list: query pairs added to the request URL
  HeaderList payload;  // the ":" list: changes to the payload object

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Json> parse_json_url(const ParsedUrl& url);

// The json-family payload of a message: "attachments", "message" (the body placeholder, so
// the body is written once, when the text is written), "title", "type" and "version".
nlohmann::json build_json_payload(const PreparedMessage& message);
// Applies the payload changes in order (an existing key moves to the key named by the value,
// or is removed when the value is empty; a missing key is added with the value as a string),
// then writes the object as compact JSON text with `body` in place of the placeholder.
std::string insert_json_extras(nlohmann::json object, const HeaderList& extras,
                               std::string_view body);

}  // namespace tidewing::services
