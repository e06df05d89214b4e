#include "services/xmpp/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"

namespace tidewing::services::xmpp {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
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

// The longest reference we wait for before calling a missing ";" malformed.
constexpr std::size_t kMaxReference = 40;

// Resolves the reference at `in[pos]` == '&' into `out`; `pos` moves past its ";".
Scan resolve_reference(std::string_view in, std::size_t& pos, std::string& out,
                       std::optional<NotifyError>& error) {
  // Only a short window is searched, so that a run of "&" costs no more than its length.
  const std::string_view window = in.substr(pos + 1, kMaxReference);
  const std::size_t found = window.find(';');
  if (found == std::string_view::npos) {
    const bool cut = window.size() < kMaxReference &&
                     std::all_of(window.begin(), window.end(),
                                 [](char c) { return is_name_char(c) || c == '#'; });
    if (cut) return Scan::Cut;
    error = malformed("a reference without its \";\"");
    return Scan::Bad;
  }
  const std::size_t semi = pos + 1 + found;
  const std::string_view name = in.substr(pos + 1, semi - pos - 1);
  pos = semi + 1;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !is_xml_char(cp)) {
      error = malformed(fmt::format("invalid character reference &{};", name));
      return Scan::Bad;
    }
    utf8::append(out, static_cast<char32_t>(cp));
    return Scan::Ok;
  }
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [entity, c] : kEntities) {
    if (name == entity) {
      out.push_back(c);
      return Scan::Ok;
    }
  }
  error = malformed(fmt::format("&{};", name));
  return Scan::Bad;
}

enum class Kind { StartTag, EmptyTag, EndTag, Text, CData, Skipped, DocType };

struct Token {
  Kind kind = Kind::Skipped;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // resolved text or CDATA content
  std::size_t end = 0;
};

class Tokenizer {
 public:
  Tokenizer(std::string_view in, std::size_t pos) : in_(in), pos_(pos) {}

  // `stream_level`: text outside every element, where only white space is allowed.
  // Text inside an element goes straight to `text_out`; none at stream level, where only
  // white space is allowed.
  Scan next(Token& token, std::string* text_out, std::optional<NotifyError>& error) {
    token.kind = Kind::Skipped;
    token.name.clear();
    token.attributes.clear();
    token.text.clear();
    const Scan scan = in_[pos_] == '<' ? markup(token, error) : text(token, text_out, error);
    token.end = pos_;
    return scan;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }

  // The end of the run of plain text from `pos_`: the next "<" or "&", or the end.
  std::size_t plain_end() const {
    const char* p = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    while (p != end && *p != '<' && *p != '&') ++p;
    return static_cast<std::size_t>(p - in_.data());
  }

  Scan text(Token& token, std::string* out, std::optional<NotifyError>& error) {
    token.kind = Kind::Text;
    const bool stream_level = out == nullptr;
    while (!at_end()) {
      const std::size_t stop = plain_end();
      const std::string_view run = in_.substr(pos_, stop - pos_);
      if (stream_level) {
        if (!std::all_of(run.begin(), run.end(), is_space)) {
          error = unexpected_text();
          return Scan::Bad;
        }
      } else {
        out->append(run);
      }
      pos_ = stop;
      if (at_end() || in_[pos_] == '<') return at_end() ? Scan::Cut : Scan::Ok;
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
    if (in_.size() - pos_ < 2) return Scan::Cut;
    const char second = in_[pos_ + 1];
    if (second == '!') return declaration(token, error);
    if (second == '?') {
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
      const bool spaced = skip_space();
      if (at_end()) return Scan::Cut;
      const char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        token.kind = Kind::StartTag;
        return Scan::Ok;
      }
      if (c == '/') {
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
      token.text = std::string(in_.substr(pos_ + kCData.size(), close - pos_ - kCData.size()));
      pos_ = close + 3;
      return Scan::Ok;
    }
    if (rest.starts_with(kDocType)) {
      token.kind = Kind::DocType;
      return Scan::Ok;
    }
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

  Scan name(std::string& out, std::optional<NotifyError>& error) {
    if (at_end()) return Scan::Cut;
    if (!is_name_start(in_[pos_])) {
      error = malformed("a tag without a valid name");
      return Scan::Bad;
    }
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(in_[pos_])) ++pos_;
    if (at_end()) return Scan::Cut;
    out = std::string(in_.substr(start, pos_ - start));
    return Scan::Ok;
  }

  Scan attribute(Token& token, std::optional<NotifyError>& error) {
    std::string key;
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
    const std::size_t close = in_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return Scan::Cut;
    const std::string_view raw = in_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (raw.find('<') != std::string_view::npos) {
      error = malformed(fmt::format("\"<\" in the value of attribute {}", key));
      return Scan::Bad;
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size();) {
      const std::size_t amp = std::min(raw.find('&', i), raw.size());
      value.append(raw.substr(i, amp - i));
      i = amp;
      if (i == raw.size()) break;
      if (resolve_reference(raw, i, value, error) != Scan::Ok) {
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
    token.attributes.emplace_back(std::move(key), std::move(value));
    return Scan::Ok;
  }

  std::string_view in_;
  std::size_t pos_;
};

stanza_read::Failed failed(NotifyError error) { return stanza_read::Failed{std::move(error)}; }

}  // namespace

StanzaRead read_xmpp_stanza(std::string_view buffer, const std::optional<std::string>& root_name) {
  std::vector<XmppElement> stack;
  std::size_t pos = 0;
  std::size_t stanza_start = 0;  // end of the open stanza's start tag
  const auto too_large = [&](std::size_t at) {
    return !stack.empty() && at - stanza_start > kMaxStanzaBytes;
  };
  Token token;
  while (pos < buffer.size()) {
    Tokenizer tokenizer(buffer, pos);
    std::optional<NotifyError> error;
    const Scan scan = tokenizer.next(token, stack.empty() ? nullptr : &stack.back().text, error);
    if (scan == Scan::Cut) break;
    if (scan == Scan::Bad) return failed(std::move(*error));
    pos = token.end;
    switch (token.kind) {
      case Kind::Skipped:
        break;
      case Kind::DocType:
        return failed(unexpected_markup());
      case Kind::StartTag: {
        XmppElement element{std::move(token.name), std::move(token.attributes), {}, {}};
        if (!root_name) return stanza_read::StreamHeader{std::move(element), pos};
        if (stack.size() >= kMaxStanzaDepth)
          return failed(NotifyError::service("XMPP: stanza nested too deeply"));
        if (stack.empty()) stanza_start = pos;
        stack.push_back(std::move(element));
        break;
      }
      case Kind::EmptyTag: {
        if (!root_name) return failed(unexpected_markup());
        XmppElement element{std::move(token.name), std::move(token.attributes), {}, {}};
        if (stack.empty()) return stanza_read::Stanza{std::move(element), pos};
        stack.back().children.push_back(std::move(element));
        break;
      }
      case Kind::EndTag: {
        if (stack.empty()) {
          if (!root_name || token.name != *root_name)
            return failed(malformed(fmt::format("unexpected end tag {}", token.name)));
          return stanza_read::StreamEnd{pos};
        }
        if (too_large(pos)) return failed(NotifyError::service("XMPP stanza too large"));
        if (token.name != stack.back().name) {
          return failed(malformed(
              fmt::format("end tag {} does not close {}", token.name, stack.back().name)));
        }
        XmppElement done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) return stanza_read::Stanza{std::move(done), pos};
        stack.back().children.push_back(std::move(done));
        break;
      }
      case Kind::Text:  // already in the open element's text
        break;
      case Kind::CData:
        if (stack.empty()) return failed(unexpected_text());
        stack.back().text.append(token.text);
        break;
    }
    if (too_large(pos)) return failed(NotifyError::service("XMPP stanza too large"));
  }
  if (too_large(buffer.size())) return failed(NotifyError::service("XMPP stanza too large"));
  return stanza_read::NeedMore{};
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
          if (static_cast<unsigned char>(c) < 0x20)
            utf8::append(out, U'\uFFFD');
          else
            out.push_back(c);
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = utf8::decode_next(text, pos);
    if (cp == 0xFFFE || cp == 0xFFFF || cp == 0xFFFD)
      utf8::append(out, U'\uFFFD');
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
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
