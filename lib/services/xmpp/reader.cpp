/*
 * Reads XMPP stream constructs out of a byte buffer and offers helpers to look into the resulting
 * elements and to escape text for sending. read_xmpp_stanza starts at the front of the buffer and
 * reports a stream header, a stanza, the stream's end, a failure or the need for more bytes. It
 * keeps nothing between calls, so a cut construct is read again from its start. Checking and
 * building run the same Tokenizer with different sinks: the first pass counts and finds faults,
 * the second relies on that and ignores errors. The two must therefore number elements and measure
 * text in the same way.
 */
#include "services/xmpp/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/utf8.hpp"

namespace tidewing::services::xmpp {

namespace reader {

// Byte classes, one table look-up per byte.
enum : unsigned char { kSpace = 1, kNameStart = 2, kNameChar = 4, kTextStop = 8 };
// Built at compile time. Bytes from 0x80 up count as name characters, so a UTF-8 name passes
// through whole without being decoded.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    unsigned char k = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= kSpace;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80)
      k |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') k |= kNameChar;
    if (c == '<' || c == '&') k |= kTextStop;
    table[static_cast<std::size_t>(c)] = k;
  }
  return table;
}();
// The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
// index.
bool has_class(char c, unsigned char k) {
  return (kByteClass[static_cast<unsigned char>(c)] & k) != 0;
}
bool is_space(char c) { return has_class(c, kSpace); }
bool is_name_start(char c) { return has_class(c, kNameStart); }
bool is_name_char(char c) { return has_class(c, kNameChar); }
// The character range of XML 1.0, which leaves out most control characters, the surrogates, U+FFFE
// and U+FFFF. It is applied to numeric references, so "&#0;" is refused.
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

NotifyError malformed(std::string_view what) {
  return NotifyError::service(fmt::format("XMPP: malformed XML: {}", what));
}
NotifyError unexpected_text() {
  return NotifyError::service("XMPP: unexpected text at stream level");
}
NotifyError unexpected_markup() { return NotifyError::service("XMPP: unexpected markup"); }

// How far a scan got: a whole construct, one cut off by the end of the input, or a fault.
enum class Scan { Ok, Cut, Bad };

// Where character data goes: only counted while a stanza is checked, written out when the
// checked stanza is built.
struct CountSink {
  std::size_t size = 0;
  void append(std::string_view s) { size += s.size(); }
  void push_back(char) { ++size; }
  // The length of the code point in UTF-8, for example 2 for U+00E9 and 3 for U+20AC. It has to
  // equal what TextSink writes, since the room reserved for text comes from this count.
  void code_point(char32_t cp) { size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
};
struct TextSink {
  std::string* out;
  void append(std::string_view s) { out->append(s); }
  void push_back(char c) { out->push_back(c); }
  void code_point(char32_t cp) { utf8::append(*out, cp); }
};

// The longest reference we wait for before calling a missing ";" malformed.
constexpr std::size_t kMaxReference = 40;

// Resolves the reference at `in[pos]` == '&' into `out`; `pos` moves past its ";".
template <class Sink>
Scan resolve_reference(std::string_view in, std::size_t& pos, Sink& out,
                       std::optional<NotifyError>& error) {
  // The ";" is part of the compared text, so "&lt;" matches but "&ltx;" does not.
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
  const std::string_view rest = in.substr(pos + 1);
  for (const auto& [entity, c] : kEntities) {
    if (rest.starts_with(entity)) {
      out.push_back(c);
      pos += 1 + entity.size();
      return Scan::Ok;
    }
  }
  // Only a short window is searched, so that a run of "&" costs no more than its length.
  const std::string_view window = rest.substr(0, kMaxReference);
  const std::size_t found = window.find(';');
  if (found == std::string_view::npos) {
    // A window shorter than the limit means that the input ended, so the rest may still arrive:
    // "&am" is cut. "&a b" is a fault at once, because no reference can contain a space, and so
    // are 40 bytes without a ";".
    const bool cut = window.size() < kMaxReference &&
                     std::all_of(window.begin(), window.end(),
                                 [](char c) { return is_name_char(c) || c == '#'; });
    if (cut) return Scan::Cut;
    error = malformed("a reference without its \";\"");
    return Scan::Bad;
  }
  const std::string_view name = window.substr(0, found);
  // Moves past the "&", the name and the ";" before the name is judged, so after a fault the
  // position is already beyond the reference.
  pos += 1 + found + 1;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    // "&#x41;" leaves "41", read in base 16 as 65, the letter A; "&#65;" gives the same in base
    // 10. Only a lower-case "x" marks hexadecimal.
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // from_chars stops at the first character that is not a digit, so the end is compared as well:
    // "&#12a;" is refused in base 10. A number too large for 32 bits is reported through ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !is_xml_char(cp)) {
      error = malformed(fmt::format("invalid character reference &{};", name));
      return Scan::Bad;
    }
    out.code_point(static_cast<char32_t>(cp));
    return Scan::Ok;
  }
  // The predefined entities were taken above: no other name is defined.
  error = malformed(fmt::format("&{};", name));
  return Scan::Bad;
}

enum class Kind { StartTag, EmptyTag, EndTag, Text, CData, Skipped, DocType };

// One construct, as views of the input. Attribute values are raw (between the quotes), their
// references already checked.
struct Token {
  // The views in a token point into the input, so a token must not outlive the buffer it was read
  // from.
  Kind kind = Kind::Skipped;
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  std::string_view text;  // CDATA content
};

// A forward-only reader that returns one construct per call. After Cut or Bad the position may lie
// in the middle of a construct, so reading cannot go on from there; a caller has to start over
// with a new tokenizer.
template <class Sink>
class Tokenizer {
 public:
  Tokenizer(std::string_view in, std::size_t pos) : in_(in), pos_(pos) {}

  std::size_t pos() const { return pos_; }

  // Reads the construct at `pos()`. Text inside an element goes straight to `text_out`; none
  // at stream level, where only white space is allowed.
  Scan next(Token& token, Sink* text_out, std::optional<NotifyError>& error) {
    // The token is reused from call to call: clearing the attributes keeps the vector's capacity.
    // The caller must make sure that `pos()` is before the end, as the first byte is read without
    // a check.
    token.kind = Kind::Skipped;
    token.name = {};
    token.attributes.clear();
    token.text = {};
    return in_[pos_] == '<' ? markup(token, error) : text(token, text_out, error);
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }

  // The end of the run of plain text from `pos_`: the next "<" or "&", or the end.
  std::size_t plain_end() const {
    const char* p = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    while (p != end && !has_class(*p, kTextStop)) ++p;
    return static_cast<std::size_t>(p - in_.data());
  }

  // Text is complete only when a "<" follows. At the end of the input more text could still come,
  // so even a run of plain white space is reported as cut.
  Scan text(Token& token, Sink* out, std::optional<NotifyError>& error) {
    token.kind = Kind::Text;
    const bool stream_level = out == nullptr;
    while (!at_end()) {
      const std::size_t stop = plain_end();
      const std::string_view run = in_.substr(pos_, stop - pos_);
      if (stream_level) {
        // Checked before the end of the input is considered, so stray text between stanzas fails
        // at once and does not wait for more bytes.
        if (!std::all_of(run.begin(), run.end(), is_space)) {
          error = unexpected_text();
          return Scan::Bad;
        }
      } else {
        out->append(run);
      }
      pos_ = stop;
      if (at_end() || in_[pos_] == '<') return at_end() ? Scan::Cut : Scan::Ok;
      // The run stopped at a "&". A reference is refused between stanzas even if it would stand
      // for white space.
      if (stream_level) {
        error = unexpected_text();
        return Scan::Bad;
      }
      const Scan ref = resolve_reference(in_, pos_, *out, error);
      if (ref != Scan::Ok) return ref;
    }
    return Scan::Cut;
  }

  Scan markup(Token& token, std::optional<NotifyError>& error) {
    // The second byte decides what the construct is, so a lone "<" has to wait.
    if (in_.size() - pos_ < 2) return Scan::Cut;
    const char second = in_[pos_ + 1];
    if (second == '!') return declaration(token, error);
    if (second == '?') {
      // Processing instructions, among them the XML declaration, are passed over without looking
      // at their content.
      const std::size_t close = in_.find("?>", pos_ + 2);
      if (close == std::string_view::npos) return Scan::Cut;
      token.kind = Kind::Skipped;
      pos_ = close + 2;
      return Scan::Ok;
    }
    if (second == '/') {
      pos_ += 2;
      token.kind = Kind::EndTag;
      const Scan n = name(token.name, error);
      if (n != Scan::Ok) return n;
      skip_space();
      if (at_end()) return Scan::Cut;
      if (in_[pos_] != '>') {
        error = malformed(fmt::format("unexpected character in the end tag of {}", token.name));
        return Scan::Bad;
      }
      ++pos_;
      return Scan::Ok;
    }
    pos_ += 1;
    const Scan n = name(token.name, error);
    if (n != Scan::Ok) return n;
    for (;;) {
      // An attribute needs white space before it, so `<a b='1'c='2'>` is refused, while the space
      // before ">" or "/>" is optional.
      const bool spaced = skip_space();
      if (at_end()) return Scan::Cut;
      const char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        token.kind = Kind::StartTag;
        return Scan::Ok;
      }
      if (c == '/') {
        // A "/" as the last byte may still turn out to be "/>", so it is cut and not a fault.
        if (pos_ + 1 >= in_.size()) return Scan::Cut;
        if (in_[pos_ + 1] != '>') break;
        pos_ += 2;
        token.kind = Kind::EmptyTag;
        return Scan::Ok;
      }
      if (!spaced) break;
      const Scan a = attribute(token, error);
      if (a != Scan::Ok) return a;
    }
    if (!error) error = malformed(fmt::format("unexpected character in the tag {}", token.name));
    return Scan::Bad;
  }

  Scan declaration(Token& token, std::optional<NotifyError>& error) {
    static constexpr std::string_view kComment = "<!--", kCData = "<![CDATA[",
                                      kDocType = "<!DOCTYPE";
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with(kComment)) {
      // The search starts after the opening "<!--", so that in "<!-->" the opening dashes are not
      // taken for the closing ones.
      const std::size_t close = in_.find("-->", pos_ + kComment.size());
      if (close == std::string_view::npos) return Scan::Cut;
      token.kind = Kind::Skipped;
      pos_ = close + 3;
      return Scan::Ok;
    }
    if (rest.starts_with(kCData)) {
      const std::size_t close = in_.find("]]>", pos_ + kCData.size());
      if (close == std::string_view::npos) return Scan::Cut;
      token.kind = Kind::CData;
      // The content is taken literally: "&lt;" inside CDATA stays as these four characters and no
      // reference is resolved.
      token.text = in_.substr(pos_ + kCData.size(), close - pos_ - kCData.size());
      pos_ = close + 3;
      return Scan::Ok;
    }
    if (rest.starts_with(kDocType)) {
      // The position is not moved, so calling next again would return the same token for ever.
      // read_xmpp_stanza fails on this kind, which also keeps it out of the second pass.
      token.kind = Kind::DocType;
      return Scan::Ok;
    }
    // The input ended inside one of the three openings, as in "<!-" or "<![CD". Anything else,
    // such as "<!x", can no longer become one of them.
    if (kComment.starts_with(rest) || kCData.starts_with(rest) || kDocType.starts_with(rest))
      return Scan::Cut;
    error = malformed("unknown markup declaration");
    return Scan::Bad;
  }

  bool skip_space() {
    const std::size_t start = pos_;
    while (!at_end() && is_space(in_[pos_])) ++pos_;
    return pos_ != start;
  }

  Scan name(std::string_view& out, std::optional<NotifyError>& error) {
    if (at_end()) return Scan::Cut;
    if (!is_name_start(in_[pos_])) {
      error = malformed("a tag without a valid name");
      return Scan::Bad;
    }
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(in_[pos_])) ++pos_;
    // A name that touches the end of the input may go on in the next bytes: "<mess" could become
    // "<message", so it is not accepted yet.
    if (at_end()) return Scan::Cut;
    out = in_.substr(start, pos_ - start);
    return Scan::Ok;
  }

  Scan attribute(Token& token, std::optional<NotifyError>& error) {
    std::string_view key;
    const Scan n = name(key, error);
    if (n != Scan::Ok) return n;
    skip_space();
    if (at_end()) return Scan::Cut;
    if (in_[pos_] != '=') {
      error = malformed(fmt::format("attribute {} without a value", key));
      return Scan::Bad;
    }
    ++pos_;
    skip_space();
    if (at_end()) return Scan::Cut;
    const char quote = in_[pos_];
    if (quote != '"' && quote != '\'') {
      error = malformed(fmt::format("unquoted value of attribute {}", key));
      return Scan::Bad;
    }
    // Only the quote that opened the value closes it, so the other kind may appear inside.
    const std::size_t close = in_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return Scan::Cut;
    const std::string_view raw = in_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (raw.find('<') != std::string_view::npos) {
      error = malformed(fmt::format("\"<\" in the value of attribute {}", key));
      return Scan::Bad;
    }
    // Resolves the references only to find faults. The count is thrown away and the raw value is
    // stored, to be resolved when the element is built.
    CountSink checked;
    for (std::size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i)) {
      // The closing quote has been found, so a reference cut off by the end of the value cannot be
      // completed by later bytes. Cut therefore counts as a fault here, unlike in text.
      if (resolve_reference(raw, i, checked, error) != Scan::Ok) {
        if (!error) error = malformed(fmt::format("a cut reference in attribute {}", key));
        return Scan::Bad;
      }
    }
    for (const auto& [existing, _] : token.attributes) {
      if (existing == key) {
        error = malformed(fmt::format("attribute {} given twice", key));
        return Scan::Bad;
      }
    }
    token.attributes.emplace_back(key, raw);
    return Scan::Ok;
  }

  std::string_view in_;
  std::size_t pos_;
};

// The value of a checked attribute, its references resolved.
std::string attribute_value(std::string_view raw) {
  std::size_t amp = raw.find('&');
  // Most of the work is saved when there is no reference, as the value is then copied whole.
  if (amp == std::string_view::npos) return std::string(raw);
  std::string value;
  value.reserve(raw.size());  // a reference is never shorter than what it stands for
  TextSink sink{&value};
  std::optional<NotifyError> unused;  // checked when the tag was read
  std::size_t i = 0;
  // Copies plain runs and resolved references in turn: "a&lt;b" gives "a", then "<", and the tail
  // "b" after the loop.
  while (amp != std::string_view::npos) {
    value.append(raw.substr(i, amp - i));
    i = amp;
    if (resolve_reference(raw, i, sink, unused) != Scan::Ok) return value;
    amp = raw.find('&', i);
  }
  value.append(raw.substr(i));
  return value;
}

// Copies the views into strings of its own, so the element can outlive the input buffer.
XmppElement element_of(const Token& token) {
  XmppElement element;
  element.name = std::string(token.name);
  element.attributes.reserve(token.attributes.size());
  for (const auto& [key, raw] : token.attributes)
    element.attributes.emplace_back(std::string(key), attribute_value(raw));
  return element;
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

// The second pass: builds the stanza whose start tag begins at `from`, which the first pass
// has read whole and without a fault, giving every element its exact room up front.
XmppElement build_stanza(std::string_view in, std::size_t from, std::vector<ElementSize>& sizes,
                         std::size_t deepest) {
  // The first pass records an element when it closes, so children come before their parents. This
  // pass meets elements at their start tags and needs document order to walk the list with one
  // cursor.
  std::sort(sizes.begin(), sizes.end(),
            [](const ElementSize& a, const ElementSize& b) { return a.index < b.index; });
  auto next_size = sizes.begin();
  std::size_t elements = 0;
  std::vector<XmppElement> stack;
  stack.reserve(deepest);
  Tokenizer<TextSink> tokenizer(in, from);
  Token token;
  for (;;) {
    // Set up anew for each construct, because the innermost open element changes as tags open and
    // close. Before the first start tag there is none, and no sink is passed on.
    TextSink sink{stack.empty() ? nullptr : &stack.back().text};
    std::optional<NotifyError> unused;
    if (tokenizer.next(token, stack.empty() ? nullptr : &sink, unused) != Scan::Ok) break;
    switch (token.kind) {
      case Kind::StartTag: {
        XmppElement element = element_of(token);
        // Elements without a record are built without a reservation. The match depends on
        // `elements` going up for start tags and empty tags alike, as in the first pass.
        if (next_size != sizes.end() && next_size->index == elements) {
          element.children.reserve(next_size->children);
          element.text.reserve(next_size->text);
          ++next_size;
        }
        ++elements;
        stack.push_back(std::move(element));
        break;
      }
      case Kind::EmptyTag:
        ++elements;
        stack.back().children.push_back(element_of(token));
        break;
      case Kind::EndTag: {
        // A finished element is moved into its parent, so its subtree is not copied. When no
        // parent is left it is the stanza itself.
        XmppElement done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) return done;
        stack.back().children.push_back(std::move(done));
        break;
      }
      case Kind::CData:
        stack.back().text.append(token.text);
        break;
      case Kind::Text:  // already in the open element's text
      case Kind::Skipped:
      case Kind::DocType:
        break;
    }
  }
  // Reached only when the loop stops early, which does not happen for a stanza that the first pass
  // has read to its end.
  return stack.empty() ? XmppElement{} : std::move(stack.front());
}

stanza_read::Failed failed(NotifyError error) { return stanza_read::Failed{std::move(error)}; }

}  // namespace reader

// Two passes: the first checks the first construct and counts what each element holds,
// building nothing (a stanza that is still cut off costs no allocation); the second builds a
// whole stanza with every string and child list sized once.
StanzaRead read_xmpp_stanza(std::string_view buffer, const std::optional<std::string>& root_name) {
  struct Open {
    std::string_view name;
    std::size_t index = 0;
    std::size_t children = 0;
    reader::CountSink text;
  };
  // A fixed array in place of a vector, so that checking nested elements allocates nothing. The
  // innermost open element is `open[depth - 1]`.
  std::array<Open, kMaxStanzaDepth> open;
  std::size_t depth = 0, deepest = 0, elements = 0;
  std::vector<reader::ElementSize> sizes;
  std::size_t stanza_open = 0;   // where the open stanza's start tag begins
  std::size_t stanza_start = 0;  // end of the open stanza's start tag
  // The size is counted from the end of the stanza's start tag and only while a stanza is open, so
  // the start tag itself and anything before it do not count.
  const auto too_large = [&](std::size_t at) {
    return depth != 0 && at - stanza_start > kMaxStanzaBytes;
  };
  reader::Token token;
  reader::Tokenizer<reader::CountSink> tokenizer(buffer, 0);
  while (tokenizer.pos() < buffer.size()) {
    // Kept before the tokenizer moves on, since the second pass has to start at the "<" of the
    // stanza's start tag.
    const std::size_t at = tokenizer.pos();
    std::optional<NotifyError> error;
    const reader::Scan scan = tokenizer.next(token, depth == 0 ? nullptr : &open[depth - 1].text, error);
    if (scan == reader::Scan::Cut) break;
    if (scan == reader::Scan::Bad) return reader::failed(std::move(*error));
    const std::size_t pos = tokenizer.pos();
    switch (token.kind) {
      case reader::Kind::Skipped:
        break;
      case reader::Kind::DocType:
        return reader::failed(reader::unexpected_markup());
      case reader::Kind::StartTag: {
        // Without a root name the stream has not been opened yet, so the first start tag is its
        // header. It is returned without waiting for its end tag, which comes only when the stream
        // closes.
        if (!root_name) return stanza_read::StreamHeader{reader::element_of(token), pos};
        // Must come before the write below, which would otherwise run past the end of the array.
        if (depth >= kMaxStanzaDepth)
          return reader::failed(NotifyError::service("XMPP: stanza nested too deeply"));
        if (depth == 0) {
          stanza_open = at;
          stanza_start = pos;
        }
        open[depth++] = Open{token.name, elements++, 0, {}};
        deepest = std::max(deepest, depth);
        break;
      }
      case reader::Kind::EmptyTag: {
        if (!root_name) return reader::failed(reader::unexpected_markup());
        // An empty tag between stanzas is a whole stanza, and it is built straight from its token
        // without a second pass.
        if (depth == 0) return stanza_read::Stanza{reader::element_of(token), pos};
        ++elements;
        ++open[depth - 1].children;
        break;
      }
      case reader::Kind::EndTag: {
        if (depth == 0) {
          // With no stanza open, the only end tag allowed is the one that closes the stream. The
          // full name is compared, including a prefix.
          if (!root_name || token.name != *root_name)
            return reader::failed(reader::malformed(fmt::format("unexpected end tag {}", token.name)));
          return stanza_read::StreamEnd{pos};
        }
        // Checked before the depth goes down: at depth 0 the test would no longer apply, and the
        // last end tag would escape the limit.
        if (too_large(pos)) return reader::failed(NotifyError::service("XMPP stanza too large"));
        const Open& done = open[depth - 1];
        if (token.name != done.name) {
          return reader::failed(
              reader::malformed(fmt::format("end tag {} does not close {}", token.name, done.name)));
        }
        // Only elements that gain from a reservation are recorded. In `<a><b/><c>x</c></a>` the
        // indexes are 0, 1 and 2, and normally only "a" is recorded, with two children, since the
        // one byte of "c" fits inside its string.
        if (done.children != 0 || done.text.size > reader::kInlineText)
          sizes.push_back({done.index, done.children, done.text.size});
        --depth;
        if (depth == 0)
          return stanza_read::Stanza{reader::build_stanza(buffer, stanza_open, sizes, deepest), pos};
        ++open[depth - 1].children;
        break;
      }
      case reader::Kind::Text:  // counted in the open element's text
        break;
      case reader::Kind::CData:
        // CDATA is refused between stanzas whatever it holds, even white space.
        if (depth == 0) return reader::failed(reader::unexpected_text());
        open[depth - 1].text.append(token.text);
        break;
    }
    if (too_large(pos)) return reader::failed(NotifyError::service("XMPP stanza too large"));
  }
  // The loop may have stopped at a cut construct, whose bytes were not measured yet. Counting up
  // to the end of the buffer keeps an endless text or tag from asking for more input for ever.
  if (too_large(buffer.size())) return reader::failed(NotifyError::service("XMPP stanza too large"));
  return stanza_read::NeedMore{};
}

// The resource is split off first because it may itself contain "@": "a@b/c@d" has local "a",
// domain "b" and resource "c@d". Without a "/" or "@" the matching part is left unset, and the
// whole text is the domain.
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
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos;
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\t':
        case '\n':
        case '\r':
          out.push_back(c);
          break;
        default:
          // XML 1.0 cannot carry the other control characters, not even as references, so each is
          // replaced by U+FFFD.
          if (static_cast<unsigned char>(c) < 0x20)
            utf8::append(out, U'\uFFFD');
          else
            out.push_back(c);
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = utf8::decode_next(text, pos);
    // U+FFFE and U+FFFF are not XML characters. For U+FFFD the character is written anew and the
    // source bytes are not copied, so that bytes which merely decode to it do not reach the
    // output.
    if (cp == 0xFFFE || cp == 0xFFFF || cp == 0xFFFD)
      utf8::append(out, U'\uFFFD');
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

// Drops the prefix without resolving its namespace: "stream:features" gives "features".
std::string_view xmpp_local_name(const XmppElement& element) {
  const std::string_view name = element.name;
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Compares the full attribute name, prefix included, unlike xmpp_child. The view points into the
// element and is valid only as long as the element is unchanged.
std::optional<std::string_view> xmpp_attribute(const XmppElement& element, std::string_view name) {
  for (const auto& [key, value] : element.attributes) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Looks at direct children only and returns the first match, or null when there is none. The
// pointer belongs to the element.
const XmppElement* xmpp_child(const XmppElement& element, std::string_view local_name) {
  for (const auto& child : element.children) {
    if (xmpp_local_name(child) == local_name) return &child;
  }
  return nullptr;
}

// Flattens depth first, with an element's whole text ahead of its children: `<a>x<b>y</b>z</a>`
// gives "a xz b y". An element without text still adds its space.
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

// Names the error by the first child of "error" that is not "text", so
// `<error><text/><not-allowed/></error>` reports "not-allowed". It stays "unknown" when there is
// no such child.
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
