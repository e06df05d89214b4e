#include "services/socket/xmpp/reader.hpp"

#include <fmt/format.h>

#include <expat.h>

#include <algorithm>
#include <climits>
#include <deque>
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

}  // namespace reader

// One pull reader for one stream phase. Each piece received is given to expat once, where the
// previous one ended; every complete construct is queued as it ends, with the elements of a
// stanza built as its events arrive. The bytes from the beginning of the construct being read
// on are kept for the descriptions of faults, so memory stays within one stanza. Offsets count
// the bytes of the phase.
struct XmppStreamReader::Impl {
  struct Free {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
  };
  std::unique_ptr<XML_ParserStruct, Free> parser;
  std::optional<std::string> root;  // the stream root's name once its start tag was read
  bool single = false;              // stop after the first construct
  // The current parser began at `origin`; its input begins with `prefix` bytes of the root's
  // start tag when it reads the content of a stream already open.
  std::size_t origin = 0, prefix = 0;
  bool in_root = false;
  std::string kept;  // the bytes from offset `kept_from` on
  std::size_t kept_from = 0;
  std::size_t received = 0;
  std::size_t construct_begin = 0;  // where the construct being read begins
  std::size_t taken_end = 0;        // where the last construct taken ends
  std::deque<StanzaRead> ready;
  std::optional<stanza_read::Failed> failure;
  bool stopped = false;                  // the parser was stopped by a handler
  std::optional<std::size_t> reopen_at;  // the stream ended here: read on as its content
  // The stanza open: where the start tags of its open elements begin, and the elements.
  std::vector<std::size_t> open_starts;
  std::vector<XmppElement> stack;
  std::size_t stanza_start = 0;  // where the open stanza's start tag ends

  // A new parser for the input from `at` on; with the stream open, its root's start tag first.
  bool start_parser(std::size_t at) {
    parser.reset(XML_ParserCreate("UTF-8"));
    if (!parser) return false;
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartCdataSectionHandler(parser.get(), on_cdata);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    // Every complete construct is reported at once, however little was added since the last
    // piece: the exchange waits for it.
    XML_SetReparseDeferralEnabled(parser.get(), XML_FALSE);
    origin = at;
    prefix = 0;
    in_root = false;
    if (!root) return true;
    const std::string open = fmt::format("<{}>", *root);
    prefix = open.size();
    return XML_Parse(parser.get(), open.data(), static_cast<int>(open.size()), XML_FALSE) ==
           XML_STATUS_OK;
  }

  void restart(std::optional<std::string> root_name) {
    root = std::move(root_name);
    kept.clear();
    kept_from = received = construct_begin = taken_end = 0;
    ready.clear();
    failure.reset();
    stopped = false;
    reopen_at.reset();
    open_starts.clear();
    stack.clear();
    if (!start_parser(0)) fail(reader::malformed("the XML reader could not be started"));
  }

  void feed(std::string_view bytes) {
    if (failure || bytes.empty()) return;
    kept.append(bytes);
    received += bytes.size();
    parse(bytes);
    while (!failure && reopen_at && !(single && !ready.empty())) {
      // The root ended: what follows is read as the content of a stream opened again.
      const std::size_t at = *reopen_at;
      reopen_at.reset();
      if (!start_parser(at)) {
        fail(reader::malformed("the XML reader could not be started"));
        break;
      }
      parse(std::string_view(kept).substr(at - kept_from));
    }
    if (!failure && !(single && !ready.empty())) {
      // An open stanza, or the markup before one, may span only so many bytes.
      const std::size_t since = open_starts.empty() ? construct_begin : stanza_start;
      if (received - since > kMaxStanzaBytes) fail(reader::too_large());
    }
    if (construct_begin > kept_from) {
      kept.erase(0, construct_begin - kept_from);
      kept_from = construct_begin;
    }
  }

  void parse(std::string_view input) {
    for (std::size_t done = 0; !stopped && done < input.size();) {
      const std::size_t piece = std::min<std::size_t>(input.size() - done, INT_MAX / 2);
      if (XML_Parse(parser.get(), input.data() + done, static_cast<int>(piece), XML_FALSE) !=
          XML_STATUS_OK) {
        if (!stopped) fail(fault());
        break;
      }
      done += piece;
    }
    stopped = false;
  }

  StanzaRead next() {
    if (!ready.empty()) {
      StanzaRead read = std::move(ready.front());
      ready.pop_front();
      std::visit(
          [&](const auto& r) {
            if constexpr (requires { r.consumed; }) taken_end = r.consumed;
          },
          read);
      return read;
    }
    if (failure) return *failure;
    return stanza_read::NeedMore{};
  }

  // Where the current event begins and ends in the phase.
  std::size_t event_start() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser.get())) - prefix + origin;
  }
  std::size_t event_end() const {
    return event_start() + static_cast<std::size_t>(XML_GetCurrentByteCount(parser.get()));
  }
  char byte_at(std::size_t at) const { return kept[at - kept_from]; }

  void stop() {
    stopped = true;
    XML_StopParser(parser.get(), XML_FALSE);
  }
  void push(StanzaRead read, std::size_t end) {
    ready.push_back(std::move(read));
    construct_begin = end;
    if (single) stop();
  }
  void fail(NotifyError error) {
    if (failure) return;
    failure = stanza_read::Failed{std::move(error)};
    ready.push_back(*failure);
    if (parser) stop();
  }

  // The stanza limit, checked after each event while an element is open.
  bool over_limit(std::size_t end) {
    if (open_starts.empty() || end - stanza_start <= kMaxStanzaBytes) return false;
    fail(reader::too_large());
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

  static Impl& of(void* data) { return *static_cast<Impl*>(data); }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& self = of(data);
    if (self.stopped) return;                 // reported after the parser was stopped
    if (self.prefix != 0 && !self.in_root) {  // the root's start tag given ahead of the input
      self.in_root = true;
      return;
    }
    const std::size_t end = self.event_end();
    if (!self.root) {
      if (end >= 2 && self.byte_at(end - 2) == '/') return self.fail(reader::unexpected_markup());
      XmppElement header = element_of(name, attributes);
      self.root = header.name;
      return self.push(stanza_read::StreamHeader{std::move(header), end}, end);
    }
    if (self.open_starts.size() >= kMaxStanzaDepth)
      return self.fail(NotifyError::service("XMPP: stanza nested too deeply"));
    if (self.open_starts.empty()) self.stanza_start = end;
    self.open_starts.push_back(self.event_start());
    self.stack.push_back(element_of(name, attributes));
    self.over_limit(end);
  }

  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto& self = of(data);
    if (self.stopped) return;
    // The end of a self-closing tag is reported where the tag ends, with no bytes of its own.
    const std::size_t end = self.event_end();
    if (self.open_starts.empty()) {
      self.push(stanza_read::StreamEnd{end}, end);
      self.reopen_at = end;
      if (!self.stopped) self.stop();
      return;
    }
    if (self.over_limit(end)) return;
    self.open_starts.pop_back();
    XmppElement done = std::move(self.stack.back());
    self.stack.pop_back();
    done.children.shrink_to_fit();
    done.text.shrink_to_fit();
    if (self.stack.empty()) return self.push(stanza_read::Stanza{std::move(done), end}, end);
    self.stack.back().children.push_back(std::move(done));
  }

  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& self = of(data);
    if (self.stopped) return;
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (self.stack.empty()) {
      if (!std::all_of(piece.begin(), piece.end(), reader::is_space))
        self.fail(reader::unexpected_text());
      return;
    }
    self.stack.back().text.append(piece);
    self.over_limit(self.event_end());
  }

  static void XMLCALL on_cdata(void* data) {
    auto& self = of(data);
    if (!self.stopped && self.stack.empty()) self.fail(reader::unexpected_text());
  }

  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                 int) {
    auto& self = of(data);
    if (!self.stopped) self.fail(reader::unexpected_markup());
  }

  // The pull reader's fault, described at the construct where it stopped, in the bytes from
  // the beginning of that construct on.
  NotifyError fault() const {
    using reader::malformed;
    using reader::name_at;
    const std::string_view buffer = std::string_view(kept).substr(construct_begin - kept_from);
    const XML_Error code = XML_GetErrorCode(parser.get());
    const auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser.get()));
    const std::size_t stream_at = index >= prefix ? index - prefix + origin : construct_begin;
    const std::size_t at =
        stream_at >= construct_begin ? std::min(stream_at - construct_begin, buffer.size()) : 0;
    const std::string_view rest = buffer.substr(at);
    switch (code) {
      case XML_ERROR_TAG_MISMATCH: {
        const std::string_view name = name_at(buffer, at);  // reported at the name
        if (open_starts.empty()) return malformed(fmt::format("unexpected end tag {}", name));
        // The innermost open element's name, from its start tag.
        const std::string_view open = name_at(buffer, open_starts.back() - construct_begin + 1);
        return malformed(fmt::format("end tag {} does not close {}", name, open));
      }
      case XML_ERROR_UNDEFINED_ENTITY: {
        const std::string_view name = name_at(buffer, at + 1);
        if (name.size() > reader::kMaxReferenceName)
          return malformed("a reference without its \";\"");
        return malformed(fmt::format("&{};", name));
      }
      case XML_ERROR_BAD_CHAR_REF:
        return malformed(
            fmt::format("invalid character reference {}", rest.substr(0, rest.find(';') + 1)));
      default:
        break;
    }
    // The markup the fault is in (a "<" inside it is where a fault is reported).
    const std::size_t tag = at == 0 ? std::string_view::npos : buffer.rfind('<', at - 1);
    static constexpr std::string_view kDocType = "<!DOCTYPE";
    if (tag != std::string_view::npos && kDocType.starts_with(buffer.substr(tag, kDocType.size())))
      return reader::unexpected_markup();
    if (tag != std::string_view::npos && tag + 1 < buffer.size() && buffer[tag + 1] != '/' &&
        buffer[tag + 1] != '!' && buffer[tag + 1] != '?') {
      if (auto described = reader::attribute_fault(buffer, tag)) return malformed(*described);
    }
    return malformed(XML_ErrorString(code));
  }
};

XmppStreamReader::XmppStreamReader() : impl_(std::make_unique<Impl>()) { impl_->restart({}); }
XmppStreamReader::~XmppStreamReader() = default;
XmppStreamReader::XmppStreamReader(XmppStreamReader&&) noexcept = default;
XmppStreamReader& XmppStreamReader::operator=(XmppStreamReader&&) noexcept = default;

void XmppStreamReader::restart() { impl_->restart({}); }
void XmppStreamReader::feed(std::string_view bytes) { impl_->feed(bytes); }
StanzaRead XmppStreamReader::next() { return impl_->next(); }
bool XmppStreamReader::idle() const {
  return impl_->ready.empty() && impl_->taken_end == impl_->received;
}

StanzaRead read_xmpp_stanza(std::string_view buffer, const std::optional<std::string>& root_name) {
  XmppStreamReader::Impl reader;
  reader.single = true;
  reader.restart(root_name);
  reader.feed(buffer);
  return reader.next();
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
