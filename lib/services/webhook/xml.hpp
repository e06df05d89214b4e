// The XML webhook: one SOAP-style XML document per notification (version, title, message,
// type, the ":" payload elements and the attachments in base64) posted, or sent with the
// chosen method, to any HTTP endpoint.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

extern const ServiceDetails xml_details;

class Xml : public NotifyService {
 public:
  WebhookEndpoint endpoint;
  // The element names of version, title, message and type; an empty name leaves it out.
  std::array<std::string, 4> field_names = {"Version", "Subject", "Message", "MessageType"};
  HeaderList extras;  // (element name, value) added after the type

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Xml> parse_xml_url(const ParsedUrl& url);
// The document of a message, written once into a buffer reserved ahead.
std::string xml_document(const Xml& xml, const PreparedMessage& message);
// Only the ASCII letters, digits, "_" and "-" of the text, in order.
std::string xml_element_name(std::string_view text);

}  // namespace tidewing::services
