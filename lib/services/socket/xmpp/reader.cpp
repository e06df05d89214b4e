#include "services/socket/xmpp/reader.hpp"

#include <fmt/format.h>

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/utf8.hpp"
#include "convert/escape.hpp"

namespace tidewing::services::xmpp {

namespace reader {

NotifyError malformed(std::string_view what) {
  return NotifyError::service(fmt::format("XMPP: malformed XML: {}", what));
}
NotifyError unexpected_text() {
  return NotifyError::service("XMPP: unexpected text at stream level");
}
NotifyError unexpected_markup() { return NotifyError::service("XMPP: unexpected markup"); }
NotifyError too_large() { return NotifyError::service("XMPP stanza too large"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_name(char c) { return is_space(c) || c == '>' || c == '/' || c == '=' || c == ';'; }

// The name that starts at `at`, up to a blank, "=", ">", "/" or ";".
std::string_view name_at(std::string_view in, std::size_t at) {
  const std::string_view rest = in.substr(std::min(at, in.size()));
  return rest.substr(0, std::find_if(rest.begin(), rest.end(), ends_name) - rest.begin());
}

// A reference name longer than this is told as a reference whose ";" is missing.
constexpr std::size_t kMaxReferenceName = 39;

// What is wrong with the attributes of the start tag at `in[at]` == '<', named the way a
// reader of that tag meets it first; none when they look right. The pull reader calls all of
// these faults an invalid token.
std::optional<std::string> attribute_fault(std::string_view in, std::size_t at) {
  std::size_t pos = at + 1 + name_at(in, at + 1).size();
  std::vector<std::string_view> seen;
  for (;;) {
    while (pos < in.size() && is_space(in[pos])) ++pos;
    if (pos >= in.size() || in[pos] == '>' || in[pos] == '/') return std::nullopt;
    const std::string_view key = name_at(in, pos);
    if (key.empty()) return std::nullopt;
    pos += key.size();
    while (pos < in.size() && is_space(in[pos])) ++pos;
    if (pos >= in.size()) return std::nullopt;
    if (in[pos] != '=') return fmt::format("attribute {} without a value", key);
    ++pos;
    while (pos < in.size() && is_space(in[pos])) ++pos;
    if (pos >= in.size()) return std::nullopt;
    const char quote = in[pos];
    if (quote != '"' && quote != '\'') return fmt::format("unquoted value of attribute {}", key);
    const std::size_t close = in.find(quote, pos + 1);
    const std::string_view value =
        in.substr(pos + 1, close == std::string_view::npos ? close : close - pos - 1);
    if (value.find('<') != std::string_view::npos)
      return fmt::format("\"<\" in the value of attribute {}", key);
    if (close == std::string_view::npos) return std::nullopt;
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return fmt::format("attribute {} given twice", key);
    seen.push_back(key);
    pos = close + 1;
  }
}

// What the first pass learnt of an element that needs room beyond its own record: the number
// of its children and the bytes of its text. `index` counts elements in document order.
struct ElementSize {
  std::size_t index = 0;
  std::size_t children = 0;
  std::size_t text = 0;
};

// Text this short is held inside the string itself.
const std::size_t kInlineText = std::string().capacity();

// One call of the reader, in two passes over the pull reader's events. The first checks the
// first construct of the buffer and counts what each element holds, building nothing (a
// stanza still cut off costs no allocation); the second reads a whole stanza again and builds
// it with every string and child list sized once. With the stream open, the buffer is read as
// the content of its root, whose start tag is given to the pull reader ahead of it.
class StanzaReader {
 public:
  StanzaReader(XML_Parser parser, std::string_view buffer, const std::optional<std::string>& root)
      : parser_(parser), buffer_(buffer), root_(root) {}

  StanzaRead run() {
    if (auto failed = parse(buffer_)) return std::move(*failed);
    if (result_) return std::move(*result_);
    if (stanza_end_ != 0) {
      // The whole stanza, read again to be built.
      building_ = true;
      std::sort(sizes_.begin(), sizes_.end(),
                [](const ElementSize& a, const ElementSize& b) { return a.index < b.index; });
      const std::string_view stanza = buffer_.substr(stanza_open_, stanza_end_ - stanza_open_);
      if (XML_ParserReset(parser_, "UTF-8") != XML_TRUE || parse(stanza) || !built_)
        return stanza_read::Failed{malformed("the stanza could not be read again")};
      return stanza_read::Stanza{std::move(*built_), stanza_end_};
    }
    if (!open_.empty() && buffer_.size() - stanza_start_ > kMaxStanzaBytes)
      return stanza_read::Failed{too_large()};
    return stanza_read::NeedMore{};
  }

 private:
  // Feeds the root's start tag (with the stream open) and `input`; a fault of the input.
  std::optional<StanzaRead> parse(std::string_view input) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_text);
    XML_SetStartCdataSectionHandler(parser_, on_cdata);
    XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
    // Every complete construct is reported at once, however little was added since the last
    // call: the reader is called again with each piece received.
    XML_SetReparseDeferralEnabled(parser_, XML_FALSE);
    in_root_ = false;
    prefix_ = 0;
    if (root_) {
      const std::string open = fmt::format("<{}>", *root_);
      prefix_ = open.size();
      if (XML_Parse(parser_, open.data(), static_cast<int>(open.size()), XML_FALSE) !=
          XML_STATUS_OK)
        return stanza_read::Failed{malformed(XML_ErrorString(XML_GetErrorCode(parser_)))};
    }
    for (std::size_t done = 0; !stopped_ && done < input.size();) {
      const std::size_t piece = std::min<std::size_t>(input.size() - done, INT_MAX / 2);
      if (XML_Parse(parser_, input.data() + done, static_cast<int>(piece), XML_FALSE) !=
          XML_STATUS_OK) {
        if (!stopped_) return stanza_read::Failed{fault()};
        break;
      }
      done += piece;
    }
    stopped_ = false;
    return std::nullopt;
  }

  // Where the current event begins and ends in the buffer.
  std::size_t event_start() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)) - prefix_;
  }
  std::size_t event_end() const {
    return event_start() + static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
  }

  void stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
  void finish(StanzaRead result) {
    result_ = std::move(result);
    stop();
  }
  void fail(NotifyError error) { finish(stanza_read::Failed{std::move(error)}); }

  // The stanza limit, checked after each event while an element is open.
  bool over_limit(std::size_t end) {
    if (open_.empty() || end - stanza_start_ <= kMaxStanzaBytes) return false;
    fail(too_large());
    return true;
  }

  static XmppElement element_of(const XML_Char* name, const XML_Char** attributes) {
    XmppElement element;
    element.name = name;
    std::size_t count = 0;
    while (attributes[2 * count]) ++count;
    element.attributes.reserve(count);
    for (const XML_Char** a = attributes; a[0]; a += 2) element.attributes.emplace_back(a[0], a[1]);
    return element;
  }

  static StanzaReader& of(void* data) { return *static_cast<StanzaReader*>(data); }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& self = of(data);
    if (self.stopped_) return;           // reported after the reader was stopped
    if (self.root_ && !self.in_root_) {  // the root's start tag given ahead of the buffer
      self.in_root_ = true;
      return;
    }
    if (self.building_) return self.build_start(name, attributes);
    const std::size_t end = self.event_end();
    if (!self.root_) {
      if (end >= 2 && self.buffer_[end - 2] == '/') return self.fail(unexpected_markup());
      return self.finish(stanza_read::StreamHeader{element_of(name, attributes), end});
    }
    if (self.open_.size() >= kMaxStanzaDepth)
      return self.fail(NotifyError::service("XMPP: stanza nested too deeply"));
    if (self.open_.empty()) {
      self.stanza_open_ = self.event_start();
      self.stanza_start_ = end;
    }
    self.open_.push_back(Open{self.elements_++, 0, 0, self.event_start()});
    self.over_limit(end);
  }

  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto& self = of(data);
    if (self.stopped_) return;
    if (self.building_) return self.build_end();
    // The end of a self-closing tag is reported where the tag ends, with no bytes of its own.
    const std::size_t end = self.event_end();
    if (self.open_.empty()) return self.finish(stanza_read::StreamEnd{end});
    if (self.over_limit(end)) return;
    const Open done = self.open_.back();
    self.open_.pop_back();
    if (done.children != 0 || done.text > kInlineText)
      self.sizes_.push_back({done.index, done.children, done.text});
    if (self.open_.empty()) {
      self.stanza_end_ = end;
      return self.stop();
    }
    ++self.open_.back().children;
  }

  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& self = of(data);
    if (self.stopped_) return;
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (self.building_) {
      self.stack_.back().text.append(piece);
      return;
    }
    if (self.open_.empty()) {
      if (!std::all_of(piece.begin(), piece.end(), is_space)) self.fail(unexpected_text());
      return;
    }
    self.open_.back().text += piece.size();
    self.over_limit(self.event_end());
  }

  static void XMLCALL on_cdata(void* data) {
    auto& self = of(data);
    if (!self.stopped_ && !self.building_ && self.open_.empty()) self.fail(unexpected_text());
  }

  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                 int) {
    auto& self = of(data);
    if (!self.stopped_) self.fail(unexpected_markup());
  }

  void build_start(const XML_Char* name, const XML_Char** attributes) {
    XmppElement element = element_of(name, attributes);
    if (next_size_ < sizes_.size() && sizes_[next_size_].index == elements_built_) {
      element.children.reserve(sizes_[next_size_].children);
      element.text.reserve(sizes_[next_size_].text);
      ++next_size_;
    }
    ++elements_built_;
    stack_.push_back(std::move(element));
  }

  void build_end() {
    XmppElement done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      built_ = std::move(done);
      return stop();
    }
    stack_.back().children.push_back(std::move(done));
  }

  // The pull reader's fault, described at the construct where it stopped.
  NotifyError fault() const {
    const XML_Error code = XML_GetErrorCode(parser_);
    const auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const std::size_t at = index >= prefix_ ? std::min(index - prefix_, buffer_.size()) : 0;
    const std::string_view rest = buffer_.substr(at);
    switch (code) {
      case XML_ERROR_TAG_MISMATCH: {
        const std::string_view name = name_at(buffer_, at);  // reported at the name
        if (open_.empty()) return malformed(fmt::format("unexpected end tag {}", name));
        return malformed(fmt::format("end tag {} does not close {}", name, open_name()));
      }
      case XML_ERROR_UNDEFINED_ENTITY: {
        const std::string_view name = name_at(buffer_, at + 1);
        if (name.size() > kMaxReferenceName) return malformed("a reference without its \";\"");
        return malformed(fmt::format("&{};", name));
      }
      case XML_ERROR_BAD_CHAR_REF:
        return malformed(
            fmt::format("invalid character reference {}", rest.substr(0, rest.find(';') + 1)));
      default:
        break;
    }
    // The markup the fault is in (a "<" inside it is where a fault is reported).
    const std::size_t tag = at == 0 ? std::string_view::npos : buffer_.rfind('<', at - 1);
    static constexpr std::string_view kDocType = "<!DOCTYPE";
    if (tag != std::string_view::npos && kDocType.starts_with(buffer_.substr(tag, kDocType.size())))
      return unexpected_markup();
    if (tag != std::string_view::npos && tag + 1 < buffer_.size() && buffer_[tag + 1] != '/' &&
        buffer_[tag + 1] != '!' && buffer_[tag + 1] != '?') {
      if (auto described = attribute_fault(buffer_, tag)) return malformed(*described);
    }
    return malformed(XML_ErrorString(code));
  }

  // The name of the innermost open element, from its start tag in the buffer (the first pass
  // keeps no names).
  std::string_view open_name() const {
    const std::size_t at = open_.back().start;
    return name_at(buffer_, at + 1);
  }

  // An element open in the first pass.
  struct Open {
    std::size_t index = 0;  // in document order
    std::size_t children = 0;
    std::size_t text = 0;   // bytes
    std::size_t start = 0;  // where its start tag begins
  };

  XML_Parser parser_;
  std::string_view buffer_;
  const std::optional<std::string>& root_;
  std::size_t prefix_ = 0;  // bytes of the root's start tag given ahead of the input
  bool in_root_ = false;
  bool stopped_ = false;
  std::optional<StanzaRead> result_;
  // The first pass.
  std::vector<Open> open_;
  std::vector<ElementSize> sizes_;
  std::size_t elements_ = 0;
  std::size_t stanza_open_ = 0;   // where the open stanza's start tag begins
  std::size_t stanza_start_ = 0;  // where it ends
  std::size_t stanza_end_ = 0;    // where the stanza ends, once it is whole
  // The second pass.
  bool building_ = false;
  std::vector<XmppElement> stack_;
  std::size_t next_size_ = 0, elements_built_ = 0;
  std::optional<XmppElement> built_;
};

}  // namespace reader

StanzaRead read_xmpp_stanza(std::string_view buffer, const std::optional<std::string>& root_name) {
  // One pull reader per thread, reset for each call.
  struct Free {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
  };
  thread_local std::unique_ptr<XML_ParserStruct, Free> parser(XML_ParserCreate("UTF-8"));
  if (!parser || XML_ParserReset(parser.get(), "UTF-8") != XML_TRUE)
    return stanza_read::Failed{reader::malformed("the XML reader could not be started")};
  return reader::StanzaReader(parser.get(), buffer, root_name).run();
}

XmppJid split_xmpp_jid(std::string_view jid) {
  XmppJid out;
  const std::size_t slash = jid.find('/');
  std::string_view bare = jid.substr(0, slash);
  if (slash != std::string_view::npos) out.resource = std::string(jid.substr(slash + 1));
  const std::size_t at = bare.find('@');
  if (at != std::string_view::npos) {
    out.local = std::string(bare.substr(0, at));
    bare = bare.substr(at + 1);
  }
  out.domain = std::string(bare);
  return out;
}

std::string escape_xml_text(std::string_view text) {
  // Characters XML 1.0 does not allow, and bytes that are no UTF-8, become U+FFFD first; then
  // the five markup characters are written as entities.
  std::string allowed;
  allowed.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = utf8::decode_next(text, pos);
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF ||
        cp == 0xFFFD)
      utf8::append(allowed, U'\uFFFD');
    else
      allowed.append(text.substr(start, pos - start));
  }
  return escape_html(allowed, false, false);
}

std::string_view xmpp_local_name(const XmppElement& element) {
  const std::string_view name = element.name;
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> xmpp_attribute(const XmppElement& element, std::string_view name) {
  for (const auto& [key, value] : element.attributes) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

const XmppElement* xmpp_child(const XmppElement& element, std::string_view local_name) {
  for (const auto& child : element.children) {
    if (xmpp_local_name(child) == local_name) return &child;
  }
  return nullptr;
}

std::string render_element(const XmppElement& element) {
  std::string out(xmpp_local_name(element));
  out += ' ';
  out += element.text;
  for (const auto& child : element.children) {
    out += ' ';
    out += render_element(child);
  }
  return out;
}

NotifyError xmpp_stanza_error(std::string_view what, const XmppElement& stanza) {
  std::string_view condition = "unknown";
  if (const XmppElement* error = xmpp_child(stanza, "error")) {
    for (const auto& child : error->children) {
      if (xmpp_local_name(child) != "text") {
        condition = xmpp_local_name(child);
        break;
      }
    }
  }
  return NotifyError::service(fmt::format("XMPP {} failed: {}", what, condition));
}

}  // namespace tidewing::services::xmpp
