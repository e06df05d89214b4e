// The Form webhook: the notification as HTML form fields to any HTTP endpoint: URL-encoded in
// the body, in the query for GET, or as a multipart form with one file part per attachment.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

extern const ServiceDetails form_details;

class Form : public NotifyService {
 public:
  WebhookEndpoint endpoint;
  HeaderList params;  // the "-" list, sent in the query
  // The field names of version, title, message and type; an empty name leaves the field out.
  std::array<std::string, 4> field_names = {"version", "title", "message", "type"};
  HeaderList extras;                 // (field name, value) after the type
  std::string attach_as = "file{}";  // "{}" stands for the attachment's number
  bool attach_multi = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Form> parse_form_url(const ParsedUrl& url);

}  // namespace tidewing::services
