// Splitting markup that a service already produced: pieces close the tags still open at their
// end, and the next piece reopens them.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "convert/chars.hpp"
#include "convert/split.hpp"

namespace tidewing {

namespace {

// Opaque tags, such as comments, void elements and self-closing tags, count toward a piece's
// length but never enter the stack of open tags, since nothing closes them.
enum class Kind : std::uint8_t { Open, Close, Br, Opaque, LineFeed, Space, Other };

// The name views the caller's markup, so a token is usable only while that text lives.
struct Token {
  Kind kind;
  std::size_t start, end;  // byte offsets
  std::size_t length;      // characters
  std::string_view name;   // tags only
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kVoid = {
      "area",  "base", "br",   "col",    "embed", "hr", "img",
      "input", "link", "meta", "source", "track", "wbr"};
  return std::any_of(kVoid.begin(), kVoid.end(),
                     [&](std::string_view v) { return utf8::iequals(v, name); });
}

// Tokens are context-free: the token at a byte offset depends on nothing before it, so the
// splitter re-reads them on demand instead of holding one record per character.
class Scanner {
 public:
  explicit Scanner(std::string_view markup) : m_(markup), last_gt_(markup.rfind('>')) {}

  // Requires `pos` below size(). Each token moves at least one character forward, so callers can
  // loop on `end`. A "<" that starts no complete tag, or an "&" that starts no entity, falls
  // through to a one-character text token.
  Token at(std::size_t pos) const {
    const char c = m_[pos];
    if (c == '&') {
      std::size_t j = pos + 1;
      while (j < m_.size() && j - pos - 1 < 31 && (is_alnum(m_[j]) || m_[j] == '#')) ++j;
      // An entity becomes one token, which keeps a cut from landing inside it: "&amp;" at 0 stops
      // j at 4 and gives end 5, length 5. Its bytes are ASCII, so the byte count is the character
      // count.
      if (j > pos + 1 && j < m_.size() && m_[j] == ';') {
        return {Kind::Other, pos, j + 1, j + 1 - pos, {}};
      }
    } else if (c == '<' && pos + 1 < m_.size() &&
               (is_alpha(m_[pos + 1]) || m_[pos + 1] == '/' || m_[pos + 1] == '!')) {
      if (const std::size_t end = tag_end(pos); end != std::string_view::npos) return tag(pos, end);
    }
    std::size_t next = pos;
    const char32_t cp = utf8::decode_next(m_, next);
    const Kind kind = cp == '\n' ? Kind::LineFeed : is_white_space(cp) ? Kind::Space : Kind::Other;
    return {kind, pos, next, 1, {}};
  }

  std::size_t size() const { return m_.size(); }
  std::string_view text(std::size_t from, std::size_t to) const {
    return m_.substr(from, to - from);
  }

 private:
  // Offset just past the '>' closing the tag at `pos`, quoted values skipped; npos when none.
  std::size_t tag_end(std::size_t pos) const {
    // Past the last ">" no tag can close, so the answer comes without scanning the rest for each
    // stray "<".
    if (last_gt_ == std::string_view::npos || last_gt_ < pos) return std::string_view::npos;
    for (std::size_t i = pos + 1; i < m_.size(); ++i) {
      const char c = m_[i];
      if (c == '>') return i + 1;
      if (c == '"' || c == '\'') {
        const std::size_t close = m_.find(c, i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close;
      }
    }
    return std::string_view::npos;
  }

  Token tag(std::size_t pos, std::size_t end) const {
    const bool closing = m_[pos + 1] == '/';
    std::size_t k = pos + 1 + (closing ? 1 : 0);
    const std::size_t name_start = k;
    while (k < end && is_alnum(m_[k])) ++k;
    const std::string_view name = m_.substr(name_start, k - name_start);
    const std::string_view whole = m_.substr(pos, end - pos);
    Kind kind;
    // Comments and "</>" have no alphanumeric name and end up here. The void test must precede the
    // open/close choice, or an "<img>" would wait on the stack for a closing tag.
    if (name.empty()) {
      kind = Kind::Opaque;
    } else if (utf8::iequals(name, "br")) {
      kind = Kind::Br;
    } else if (whole.ends_with("/>") || is_void_element(name)) {
      kind = Kind::Opaque;
    } else {
      kind = closing ? Kind::Close : Kind::Open;
    }
    return {kind, pos, end, utf8::count(whole), name};
  }

  std::string_view m_;
  std::size_t last_gt_;
};

struct OpenTag {
  std::string_view name;
  std::string_view text;  // as written, attributes included
  std::size_t length;     // characters of `text`
};

// "</", the name and ">" make three extra characters, so "b" costs 4. Names are ASCII, so bytes
// equal characters.
std::size_t closing_length(std::string_view name) { return name.size() + 3; }

// Index of the nearest entry called `name`, from the top; npos when none.
std::size_t find_open(const std::vector<OpenTag>& stack, std::string_view name) {
  for (std::size_t i = stack.size(); i > 0; --i) {
    if (utf8::iequals(stack[i - 1].name, name)) return i - 1;
  }
  return std::string_view::npos;
}

// A closing tag also drops whatever was opened inside its match: after "<b><i>", "</b>" empties
// the stack. One without a match changes nothing.
void apply(std::vector<OpenTag>& stack, const Token& t, const Scanner& s) {
  if (t.kind == Kind::Open) {
    stack.push_back({t.name, s.text(t.start, t.end), t.length});
  } else if (t.kind == Kind::Close) {
    if (const std::size_t i = find_open(stack, t.name); i != std::string_view::npos)
      stack.resize(i);
  }
}

// A place where the current piece could end. `count` includes reopened tags but not the closing
// tags still to be added.
struct Candidate {
  bool set = false;
  std::size_t end = 0;       // byte offset after the token
  std::size_t text_end = 0;  // where the piece's own markup stops (before a trailing br)
  std::size_t count = 0;     // characters of the piece up to here
};

}  // namespace

std::vector<std::string> split_markup_html(std::string_view markup, std::size_t limit,
                                           std::size_t most_pieces) {
  // A limit of 0 means no splitting.
  if (limit == 0 || utf8::count(markup) <= limit) return {std::string(markup)};
  const Scanner scanner(markup);
  const std::size_t size = scanner.size();

  // Remembers where the last text starts, so that a tail of tags alone yields no further piece.
  // Markup without text skips the main loop and returns one empty string.
  std::size_t last_text = std::string_view::npos;
  for (std::size_t pos = 0; pos < size;) {
    const Token t = scanner.at(pos);
    if (t.kind == Kind::LineFeed || t.kind == Kind::Space || t.kind == Kind::Other)
      last_text = t.start;
    pos = t.end;
  }

  std::vector<std::string> pieces;
  std::vector<OpenTag> stack;
  std::size_t pos = 0;
  while (last_text != std::string_view::npos && pieces.size() < most_pieces) {
    // Breaks at the start of a piece are dropped, because the piece boundary already separates the
    // text.
    while (pos < size) {
      const Token t = scanner.at(pos);
      if (t.kind != Kind::Br) break;
      pos = t.end;
    }
    if (pos >= size || pos > last_text) break;

    // Kept so the stack can be rebuilt if the cut falls before the point the scan reached.
    const std::vector<OpenTag> start_stack = stack;
    std::string piece;
    std::size_t used = 0, closing = 0;
    for (const OpenTag& open : stack) {
      piece += open.text;
      used += open.length;
      closing += closing_length(open.name);
    }
    Candidate line, space, any;
    bool ended_early = false;
    std::size_t q = pos;
    while (q < size) {
      const Token t = scanner.at(q);
      // The closing tags still owed if this token is accepted. A closing tag in the text removes
      // its own share here, and its written length is then counted through `t.length`.
      std::size_t closing_after = closing;
      if (t.kind == Kind::Open) {
        closing_after += closing_length(t.name);
      } else if (t.kind == Kind::Close) {
        if (const std::size_t i = find_open(stack, t.name); i != std::string_view::npos) {
          for (std::size_t k = i; k < stack.size(); ++k)
            closing_after -= closing_length(stack[k].name);
        }
      }
      // With limit 10, "<b>abcdefgh</b>" starts at used 3 and closing 4. After "abc", used is 6,
      // and "d" would make 6 + 4 + 1 = 11, so the piece becomes "<b>abc</b>". Requiring a
      // candidate first guarantees progress: a token too long for the limit is still taken whole.
      if (any.set && used + closing_after + t.length > limit) {
        ended_early = true;
        break;
      }
      apply(stack, t, scanner);
      used += t.length;
      closing = closing_after;
      const Candidate here{true, t.end, t.kind == Kind::Br ? t.start : t.end, used};
      switch (t.kind) {
        case Kind::Br:
        case Kind::LineFeed:
          line = here;
          any = here;
          break;
        case Kind::Space:
          space = here;
          any = here;
          break;
        // An opening tag is no candidate, since cutting right after it would leave an empty
        // element at the end of the piece.
        case Kind::Open:
          break;
        default:
          any = here;
          break;
      }
      q = t.end;
    }

    Candidate cut;
    // The end was reached. If the last token is a break, `any` leaves it out of the text; after a
    // trailing opening tag, `any` stops short of the end and the whole rest is taken.
    if (!ended_early) {
      // A line break or space counts only from half the limit on, which avoids very short pieces:
      // with limit 10 it needs a count of 5 or more.
      cut = any.set && any.end == size ? any : Candidate{true, size, size, used};
    } else if (line.set && line.count >= limit / 2) {
      cut = line;
    } else if (space.set && space.count >= limit / 2) {
      cut = space;
    } else {
      cut = any;
    }
    // The scan went past the cut, so the stack holds changes that belong to the next piece.
    // Replaying the tokens from `pos` up to the cut restores the right state.
    if (ended_early && cut.end != q) {
      stack = start_stack;
      for (std::size_t r = pos; r < cut.end;) {
        const Token t = scanner.at(r);
        apply(stack, t, scanner);
        r = t.end;
      }
    }
    piece += scanner.text(pos, std::max(pos, cut.text_end));
    // Closes the innermost tag first. The stack itself stays as it is, because the next piece
    // reopens the same tags.
    for (std::size_t i = stack.size(); i > 0; --i) {
      piece += "</";
      piece += stack[i - 1].name;
      piece += '>';
    }
    pieces.push_back(std::move(piece));
    pos = cut.end;
  }
  // Covers markup without text and a `most_pieces` of 0.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

}  // namespace tidewing
