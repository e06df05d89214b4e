/*
 * Writes a message as a SOAP-style XML document and sends it to the endpoint of the service URL.
 * parse_xml_url splits the ":" pairs in two: those that name a standard element rename or remove
 * it, the others become extra elements. Names are filtered at that point, because xml_document
 * later writes them without escaping, whereas values are escaped as they are written. The standard
 * names, the field_names array and the values of a message are matched by index alone, so their
 * order must stay the same.
 */
#include "services/webhook/xml.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "convert/escape.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notify_type.hpp"

namespace tidewing::services {

namespace xml {

constexpr std::string_view kLogTarget = "tidewing::services::xml";
constexpr std::string_view kSchemes[] = {"xml", "xmls"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
// An index into this list is also an index into Xml::field_names, and must name the same field as
// the values array in xml_document.
constexpr std::array<std::string_view, 4> kDefaultNames = {"Version", "Subject", "Message",
                                                           "MessageType"};

constexpr std::string_view kEnvelope =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<soapenv:Envelope\n"
    "    xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "    <soapenv:Body>\n"
    "        <Notification>\n"
    "            {{CORE}}\n"
    "            {{ATTACHMENTS}}\n"
    "       </Notification>\n"
    "    </soapenv:Body>\n"
    "</soapenv:Envelope>";
// Pins the exact length of the document's frame: a change to its text, even to its white space,
// has to come with a new count here.
static_assert(kEnvelope.size() == 273);
constexpr std::string_view kCoreMarker = "{{CORE}}";
constexpr std::string_view kAttachmentsMarker = "{{ATTACHMENTS}}";

// A bad name does not fail the URL: the entry is skipped, and the user is told through both the
// log and the collected warnings.
void ignore_name(std::string_view name) {
  std::string text = fmt::format("XML: ignoring invalid element name {}", name);
  log::warn(kLogTarget, "{}", text);
  warning_push(std::move(text));
}

// The name is written as it stands, so it must already have passed xml_element_name. An empty name
// writes nothing, which is how a removed standard element disappears.
void write_element(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  out += '<';
  out += name;
  out += '>';
  escape_html_into(out, value, false, false);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace xml

constinit const ServiceDetails xml_details = {
    .id = "xml",
    .name = "XML",
    .schemes = xml::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Xml, parse_xml_url>,
    .formats = xml::kFormats,
    .templates = kWebhookTemplates,
    .tokens = kWebhookTokens,
    .params = kWebhookParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Other characters are dropped, not replaced: "My Key!" becomes "MyKey", and text with no
// permitted character becomes empty, which callers must check for.
std::string xml_element_name(std::string_view text) {
  std::string out;
  for (const char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-')
      out += c;
  return out;
}

Result<Xml> parse_xml_url(const ParsedUrl& url) {
  auto endpoint = parse_webhook_endpoint(xml_details, url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  Xml xml;
  xml.endpoint = std::move(*endpoint);
  for (const auto& [key, value] : url.colon_pairs) {
    std::string name = xml_element_name(key);
    if (name.empty()) {
      xml::ignore_name(key);
      continue;
    }
    // The filtered key is compared, with case: "Sub ject" becomes "Subject" and renames the
    // standard element, while "subject" is added as an extra.
    const auto standard = std::find(xml::kDefaultNames.begin(), xml::kDefaultNames.end(), name);
    if (standard == xml::kDefaultNames.end()) {
      xml.extras.emplace_back(std::move(name), value);
      continue;
    }
    // A new name for a standard element is filtered like every element name, so that it can
    // never break the document; an empty value removes the element.
    std::string renamed = xml_element_name(value);
    // Tells an empty value, which asks for removal, from one that only became empty by filtering,
    // such as "!!", which is ignored with a warning and leaves the standard name as it was.
    if (!value.empty() && renamed.empty()) {
      xml::ignore_name(value);
      continue;
    }
    xml.field_names[static_cast<std::size_t>(standard - xml::kDefaultNames.begin())] =
        std::move(renamed);
  }
  return xml;
}

std::string Xml::debug() const {
  DebugStruct out("Xml");
  std::string names = "[";
  for (std::size_t i = 0; i < field_names.size(); ++i)
    names += (i ? ", " : "") + debug_quote(field_names[i]);
  names += "]";
  webhook_debug_fields(out, endpoint).raw("field_names", names).raw("extras", debug_pairs(extras));
  return out.finish();
}

std::string xml_document(const Xml& xml, const PreparedMessage& message) {
  const std::string_view type = notify_type_name(message.notify_type);
  const std::string_view values[] = {"1.1", message.title, message.body, type};
  std::size_t sum = 0;
  // The 5 stands for the brackets and slash of "<n>" and "</n>". For Version with the value 1.1
  // that is 3 + 2 * 7 + 5 = 22 bytes, the length of "<Version>1.1</Version>".
  for (std::size_t i = 0; i < 4; ++i) sum += values[i].size() + 2 * xml.field_names[i].size() + 5;
  for (const auto& [name, value] : xml.extras) sum += value.size() + 2 * name.size() + 5;
  std::string out;
  // The extra eighth leaves room for characters that grow when escaped. It is an estimate: a
  // string that outgrows it is reallocated, with the same result.
  out.reserve(sum + sum / 8 + xml::kEnvelope.size());

  const std::size_t core_at = xml::kEnvelope.find(xml::kCoreMarker);
  const std::size_t attachments_at = xml::kEnvelope.find(xml::kAttachmentsMarker);
  // The envelope is copied in three slices, around its two markers, so the markers themselves
  // never reach the output. This relies on the core marker standing before the attachments marker.
  out.append(xml::kEnvelope.substr(0, core_at));
  for (std::size_t i = 0; i < 4; ++i) xml::write_element(out, xml.field_names[i], values[i]);
  for (const auto& [name, value] : xml.extras) xml::write_element(out, name, value);
  out.append(xml::kEnvelope.substr(core_at + xml::kCoreMarker.size(),
                                   attachments_at - core_at - xml::kCoreMarker.size()));
  // Without attachments the whole element is left out, and only the white space around its marker
  // remains.
  if (!message.attachments.empty()) {
    out += "<Attachments format=\"base64\">";
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& attachment = message.attachments[i];
      out += "<Attachment filename=\"";
      escape_html_into(out, attachment_file_name(attachment, i, "dat"), false, false);
      out += "\" mimetype=\"";
      escape_html_into(out, attachment.mime, false, false);
      out += "\">";
      // Base64 text holds no "<", "&" or quote, so it needs no escaping, unlike the file name and
      // the type above.
      out += base64_encode(attachment.bytes());
      out += "</Attachment>";
    }
    out += "</Attachments>";
  }
  out.append(xml::kEnvelope.substr(attachments_at + xml::kAttachmentsMarker.size()));
  return out;
}

PlanStep Xml::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = webhook_request(endpoint, context, "application/xml");
  // The body is already in the document here, so no placeholder is used as in the JSON payload.
  request = set_body_bytes(std::move(request), make_shared_bytes(xml_document(*this, message)));
  return webhook_send(endpoint, std::move(request));
}

}  // namespace tidewing::services
