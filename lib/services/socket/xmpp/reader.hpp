// The XML side of the XMPP stream: a reader that turns the bytes received into the stream header,
// whole top-level elements (stanzas) or the stream end; the small element tree stanzas are read
// into, with its lookups; and the escaping of every value put into an outgoing stanza. The XML is
// tokenized by expat (tags, attributes, text, CDATA, the five predefined entities and character
// references); comments, declarations and processing instructions are skipped, a document type
// declaration is refused, names keep their prefixes (no namespace processing).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tidewing::services::xmpp {

struct XmppElement {
  std::string name;  // qualified, as written
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmppElement> children;
  std::string text;  // the element's own character data, references resolved
};

namespace stanza_read {
struct StreamHeader {
  XmppElement element;  // no children
  std::size_t consumed = 0;
};
struct Stanza {
  XmppElement element;
  std::size_t consumed = 0;
};
struct StreamEnd {
  std::size_t consumed = 0;
};
struct NeedMore {};
struct Failed {
  NotifyError error;
};
}  // namespace stanza_read

using StanzaRead = std::variant<stanza_read::StreamHeader, stanza_read::Stanza,
                                stanza_read::StreamEnd, stanza_read::NeedMore, stanza_read::Failed>;

// Open elements a stanza may nest, and the bytes it may span after its start tag.
inline constexpr std::size_t kMaxStanzaDepth = 64;
inline constexpr std::size_t kMaxStanzaBytes = 1'048'576;

// The reader of one stream, fed the bytes as they arrive: each byte is read once, so reading
// is linear however the stream is cut. Constructs come out in order (`consumed` is where each
// ends, counted from the start of the stream); after a fault, the fault and nothing else.
class XmppStreamReader {
 public:
  XmppStreamReader();
  ~XmppStreamReader();
  XmppStreamReader(XmppStreamReader&&) noexcept;
  XmppStreamReader& operator=(XmppStreamReader&&) noexcept;

  // A new stream (after STARTTLS and after authentication): its header comes first.
  void restart();
  void feed(std::string_view bytes);
  // The next complete construct, or NeedMore.
  StanzaRead next();
  // Every byte received belongs to a construct already taken.
  bool idle() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the first construct of `buffer`. `root_name` is none until the stream header has
// been read, then the stream root's qualified name. Keeps no state between calls: a stanza
// cut off by the end of the buffer gives NeedMore.
StanzaRead read_xmpp_stanza(std::string_view buffer, const std::optional<std::string>& root_name);

struct XmppJid {
  std::optional<std::string> local;
  std::string domain;
  std::optional<std::string> resource;
};
// The resource is everything after the first "/"; before it, the local part precedes the
// first "@" and the domain follows it (all domain without "@").
XmppJid split_xmpp_jid(std::string_view jid);

// The form in which every value goes into outgoing XML.
std::string escape_xml_text(std::string_view text);

std::string_view xmpp_local_name(const XmppElement& element);
std::optional<std::string_view> xmpp_attribute(const XmppElement& element, std::string_view name);
const XmppElement* xmpp_child(const XmppElement& element, std::string_view local_name);
// The local name, a blank and the text, then for each child a blank and its own rendering.
std::string render_element(const XmppElement& element);
// "XMPP {what} failed: {condition}", the condition from the stanza's `error` child.
NotifyError xmpp_stanza_error(std::string_view what, const XmppElement& stanza);

}  // namespace tidewing::services::xmpp
