#include "convert/markdown_reader.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace tidewing::markdown_reader {

namespace {

constexpr bool is_ascii_punct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}
constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether the "&" at `i` may begin an entity or numeric character reference: a name or number
// closed by ";".
bool maybe_entity(std::string_view s, std::size_t i) {
  std::size_t k = i + 1;
  if (k < s.size() && s[k] == '#') ++k;
  const std::size_t start = k;
  while (k < s.size() && k - start < 40 &&
         (is_alpha(static_cast<unsigned char>(s[k])) || is_digit(static_cast<unsigned char>(s[k]))))
    ++k;
  return k > start && k < s.size() && s[k] == ';';
}

// The characters that end a run of plain text inside a paragraph or heading.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\n\\`*_[]!<>&~")) t[c] = true;
  return t;
}();

// The position of the first byte at or after `i` that ends a run of plain text, or the size.
// Eight bytes are looked up at a time, without a branch per byte.
std::size_t next_special(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    unsigned marks = 0;
    for (unsigned k = 0; k < 8; ++k) marks |= static_cast<unsigned>(kSpecial[p[i + k]]) << k;
    if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks));
  }
  while (i < n && !kSpecial[p[i]]) ++i;
  return i;
}

std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

std::string_view trim_spaces(std::string_view s) {
  s.remove_prefix(leading_spaces(s));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::size_t run_of(std::string_view s, std::size_t from, char c) {
  std::size_t n = from;
  while (n < s.size() && s[n] == c) ++n;
  return n - from;
}

// A line made only of `c` and spaces, holding at least `least` of `c`.
bool only_char(std::string_view s, char c, std::size_t least) {
  std::size_t count = 0;
  for (const char x : s) {
    if (x == c) {
      ++count;
    } else if (x != ' ') {
      return false;
    }
  }
  return count >= least;
}

// Whether `text` starts with up to nine digits and "." or ")" followed by a space or its end.
bool ordered_marker(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && is_digit(static_cast<unsigned char>(text[k]))) ++k;
  return k > 0 && k <= 9 && k < text.size() && (text[k] == '.' || text[k] == ')') &&
         (k + 1 == text.size() || text[k + 1] == ' ');
}

struct Bracket {
  int item;
  int bottom;  // the top of the delimiter stack when the bracket was read
  bool image;
  bool active;
};

// The buffers of a read, kept by each thread for its next read.
struct Scratch {
  std::vector<std::string_view> lines;
  std::string paragraph, literal;
  std::vector<Item> items;
  std::vector<Bracket> brackets;
};

thread_local Scratch scratch;

struct Marker {
  std::size_t width = 0;  // of the marker and the spaces after it; 0: no marker
  bool ordered = false;
  char delimiter = 0;  // the bullet, or "." or ")"
  int start = 1;
};

struct OpenList {
  bool open = false;
  bool ordered = false;
  char delimiter = 0;
  bool after_blank = false;
};

class Reader {
 public:
  Reader(std::string_view src, Events& events, Scratch& buffers)
      : src_(src),
        events_(events),
        lines_(buffers.lines),
        paragraph_(buffers.paragraph),
        literal_(buffers.literal),
        items_(buffers.items),
        brackets_(buffers.brackets) {
    lines_.clear();
  }

  bool run();

 private:
  bool maybe_definition(std::size_t pos) const;
  static Marker list_marker(std::string_view line);
  bool start_list(std::string_view line, std::size_t indent);
  bool list_item(std::string_view line, const Marker& marker);
  bool line_of_paragraph(std::string_view line);
  bool flush_paragraph();
  bool heading(std::string_view rest, std::size_t level);
  std::size_t fence(std::size_t pos, std::size_t indent, char c, std::size_t length,
                    std::string_view info);
  bool inlines(std::string_view s);
  bool link_tail(std::string_view s, std::size_t i, std::string_view& url, std::size_t& end) const;
  std::size_t autolink(std::string_view s, std::size_t i) const;
  std::size_t code_closer(std::string_view s, std::size_t from, std::size_t length);
  bool process_emphasis(int bottom);
  void remove(int d);

  std::string_view src_;
  Events& events_;
  std::vector<std::string_view>& lines_;  // of the open paragraph, leading spaces removed
  std::string& paragraph_;
  std::string& literal_;
  std::vector<Item>& items_;
  std::vector<Bracket>& brackets_;
  OpenList list_;
  int head_ = -1, tail_ = -1;
  long search_budget_ = 0;  // steps of opener searches left
  bool unclosed_code_ = false;
  // For each backtick run length below the size: no run of that length starts at or after it.
  std::array<std::size_t, 32> no_closer_from_{};
};

bool Reader::run() {
  // NUL, carriage returns, tabs and the other controls are read by rules this reader does not
  // follow. (One pass without branches, which the compiler turns into vector code; the
  // accumulators are bytes, as wide as the text's, so that no lane is widened.)
  unsigned char control = 0, high = 0;
  for (const char ch : src_) {
    const auto c = static_cast<unsigned char>(ch);
    control |= static_cast<unsigned char>((c < 0x20) & (c != '\n'));
    high |= c;
  }
  if (control) return false;
  if ((high & 0x80) && (!utf8::is_valid(src_) || src_.starts_with("\xEF\xBB\xBF"))) return false;

  std::size_t pos = 0;
  while (pos < src_.size()) {
    std::size_t end = src_.find('\n', pos);
    if (end == std::string_view::npos) end = src_.size();
    const std::string_view line = src_.substr(pos, end - pos);
    pos = end < src_.size() ? end + 1 : end;

    const std::size_t indent = leading_spaces(line);
    if (indent == line.size()) {
      if (!flush_paragraph()) return false;
      list_.after_blank = true;
      continue;
    }
    if (list_.open) {
      // Another item of the open list; after a blank line, anything not indented ends the
      // list. Continuation lines of an item are left to cmark-gfm.
      const Marker marker = indent == 0 ? list_marker(line) : Marker{};
      if (marker.width && marker.ordered == list_.ordered && marker.delimiter == list_.delimiter) {
        if (!list_item(line, marker)) return false;
        continue;
      }
      if (!list_.after_blank || indent > 0) return false;
      events_.list_close();
      list_.open = false;
    }
    if (indent >= 4) {
      if (lines_.empty()) return false;  // indented code
      if (!line_of_paragraph(line.substr(indent))) return false;
      continue;
    }
    const std::string_view rest = line.substr(indent);
    const char c = rest[0];
    if (c == '#') {
      const std::size_t level = run_of(rest, 0, '#');
      if (level <= 6 && (level == rest.size() || rest[level] == ' ')) {
        if (!flush_paragraph() || !heading(rest.substr(level), level)) return false;
        continue;
      }
    } else if (c == '`' || c == '~') {
      const std::size_t length = run_of(rest, 0, c);
      if (length >= 3) {
        const std::string_view info = trim_spaces(rest.substr(length));
        if (c == '~' || info.find('`') == std::string_view::npos) {
          if (info.find_first_of("\\&") != std::string_view::npos) return false;  // escapes, entities
          if (!flush_paragraph()) return false;
          pos = fence(pos, indent, c, length, info);
          continue;
        }
      }
    } else if (c == '>' || c == '<') {
      return false;  // block quotes, HTML blocks
    } else if (c == '-' || c == '*' || c == '_' || c == '+' || c == '=') {
      if (c != '+' && c != '=' && only_char(rest, c, 3)) {
        if (c == '-' && !lines_.empty()) return false;  // a heading underline
        if (!flush_paragraph()) return false;
        events_.thematic_break();
        continue;
      }
      if ((c == '-' || c == '=') && only_char(rest, c, 1)) return false;
      if (c != '_' && c != '=' && (rest.size() == 1 || rest[1] == ' ')) {
        if (!start_list(line, indent)) return false;
        continue;
      }
    } else if (is_digit(static_cast<unsigned char>(c))) {
      if (ordered_marker(rest)) {
        if (!start_list(line, indent)) return false;
        continue;
      }
    } else if (c == '[' && lines_.empty() && maybe_definition(line.data() - src_.data() + indent)) {
      return false;
    }
    if (!line_of_paragraph(rest)) return false;
  }
  if (!flush_paragraph()) return false;
  if (list_.open) events_.list_close();
  return true;
}

// The list item marker starting `line`: "-", "+" or "*", or up to nine digits and "." or ")",
// then one to four spaces and the item's text. None (width 0) for anything else.
Marker Reader::list_marker(std::string_view line) {
  Marker m;
  std::size_t k = 0;
  if (line.empty()) return m;
  if (line[0] == '-' || line[0] == '+' || line[0] == '*') {
    m.delimiter = line[0];
    k = 1;
  } else {
    while (k < line.size() && is_digit(static_cast<unsigned char>(line[k]))) ++k;
    if (k == 0 || k > 9 || k >= line.size() || (line[k] != '.' && line[k] != ')')) return m;
    m.ordered = true;
    m.delimiter = line[k];
    m.start = std::stoi(std::string(line.substr(0, k)));
    ++k;
  }
  const std::size_t spaces = leading_spaces(line.substr(k));
  if (spaces == 0 || spaces > 4 || k + spaces >= line.size()) return m;
  m.width = k + spaces;
  return m;
}

bool Reader::start_list(std::string_view line, std::size_t indent) {
  if (indent > 0) return false;
  const Marker marker = list_marker(line);
  if (!marker.width) return false;
  // An ordered list starting at another number than 1 does not interrupt a paragraph.
  if (marker.ordered && marker.start != 1 && !lines_.empty()) return false;
  if (!flush_paragraph()) return false;
  list_ = {.open = true, .ordered = marker.ordered, .delimiter = marker.delimiter};
  events_.list_open(marker.ordered, marker.start);
  return list_item(line, marker);
}

// An item of one line of text that starts no block of its own.
bool Reader::list_item(std::string_view line, const Marker& marker) {
  std::string_view text = line.substr(marker.width);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  const char c = text[0];
  const bool second_blank = text.size() == 1 || text[1] == ' ';
  if (std::string_view("#><[ ").find(c) != std::string_view::npos ||
      ((c == '`' || c == '~') && run_of(text, 0, c) >= 3) ||
      ((c == '-' || c == '*' || c == '+') && second_blank) ||
      ((c == '-' || c == '*' || c == '_' || c == '=') && only_char(text, c, 1)) ||
      ordered_marker(text))
    return false;  // a block inside the item
  if (text.find('|') != std::string_view::npos) return false;
  list_.after_blank = false;
  events_.item_open();
  events_.paragraph();
  return inlines(text);
}

// Whether the paragraph starting with the "[" at `pos` may begin with a link reference
// definition: its label, closed by the first "]" not escaped, followed by ":". A label never
// holds a "[" of its own.
bool Reader::maybe_definition(std::size_t pos) const {
  const std::size_t last = src_.size() < pos + 1001 ? src_.size() : pos + 1001;
  for (std::size_t k = pos + 1; k < last; ++k) {
    if (src_[k] == '\\') {
      ++k;
    } else if (src_[k] == '[') {
      return false;
    } else if (src_[k] == ']') {
      return k + 1 >= src_.size() || src_[k + 1] == ':';
    }
  }
  return true;
}

bool Reader::line_of_paragraph(std::string_view line) {
  // Table rows, and delimiter rows even without a pipe.
  if (line.find('|') != std::string_view::npos) return false;
  if (line.find_first_not_of("-: ") == std::string_view::npos) return false;
  lines_.push_back(line);
  return true;
}

bool Reader::flush_paragraph() {
  if (lines_.empty()) return true;
  // Lines that follow each other in the source with no leading spaces removed are read where
  // they are; the others are joined first.
  const char* const first = lines_.front().data();
  const char* end = first + lines_.front().size();
  bool in_place = true;
  for (std::size_t i = 1; i < lines_.size() && in_place; ++i) {
    in_place = lines_[i].data() == end + 1;
    end = lines_[i].data() + lines_[i].size();
  }
  std::string_view text;
  if (in_place) {
    text = std::string_view(first, static_cast<std::size_t>(end - first));
  } else {
    paragraph_.clear();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i) paragraph_ += '\n';
      paragraph_ += lines_[i];
    }
    text = paragraph_;
  }
  lines_.clear();
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  events_.paragraph();
  return inlines(text);
}

bool Reader::heading(std::string_view rest, std::size_t level) {
  std::string_view s = trim_spaces(rest);
  if (s.ends_with('#')) {
    std::size_t start = s.size();
    while (start > 0 && s[start - 1] == '#') --start;
    if (start == 0) {
      s = {};
    } else if (s[start - 1] == ' ') {
      s = trim_spaces(s.substr(0, start));
    }
  }
  events_.heading_open(static_cast<int>(level));
  if (!inlines(s)) return false;
  events_.heading_close();
  return true;
}

std::size_t Reader::fence(std::size_t pos, std::size_t indent, char c, std::size_t length,
                          std::string_view info) {
  literal_.clear();
  while (pos < src_.size()) {
    std::size_t end = src_.find('\n', pos);
    if (end == std::string_view::npos) end = src_.size();
    std::string_view line = src_.substr(pos, end - pos);
    pos = end < src_.size() ? end + 1 : end;
    const std::size_t spaces = leading_spaces(line);
    if (spaces <= 3) {
      const std::size_t run = run_of(line, spaces, c);
      if (run >= length && leading_spaces(line.substr(spaces + run)) == line.size() - spaces - run)
        break;
    }
    line.remove_prefix(spaces < indent ? spaces : indent);
    literal_ += line;
    literal_ += '\n';
  }
  events_.code_block(info, literal_);
  return pos;
}

void Reader::remove(int d) {
  Item& x = items_[static_cast<std::size_t>(d)];
  if (x.prev >= 0) {
    items_[static_cast<std::size_t>(x.prev)].next = x.next;
  } else {
    head_ = x.next;
  }
  if (x.next >= 0) {
    items_[static_cast<std::size_t>(x.next)].prev = x.prev;
  } else {
    tail_ = x.prev;
  }
  x.prev = x.next = -1;
}

// The emphasis of the delimiters above `bottom` (a delimiter, or -1 for the whole stack),
// which then leave the stack. False when the text is refused.
//
// Each closer looks for its opener through the whole stack. The rules let a search stop
// early where an earlier closer of the same character found nothing, and cmark-gfm stops its
// searches at such places by rules of its own: a match found below one of them refuses the
// text, as does a text whose searches grow long.
bool Reader::process_emphasis(int bottom) {
  const auto at = [this](int i) -> Item& { return items_[static_cast<std::size_t>(i)]; };
  int failed_below[2] = {-1, -1};
  int cur = bottom < 0 ? head_ : at(bottom).next;
  while (cur >= 0) {
    Item& closer = at(cur);
    if (!closer.can_close) {
      cur = closer.next;
      continue;
    }
    const int kind = closer.ch == '*' ? 0 : 1;
    int op = closer.prev;
    bool found = false;
    while (op >= 0 && op != bottom) {
      if (--search_budget_ < 0) return false;
      const Item& o = at(op);
      if (o.ch == closer.ch && o.can_open) {
        const bool odd = (o.can_close || closer.can_open) && (o.orig + closer.orig) % 3 == 0 &&
                         !(o.orig % 3 == 0 && closer.orig % 3 == 0);
        if (!odd) {
          found = true;
          break;
        }
      }
      op = o.prev;
    }
    if (found) {
      if (op <= failed_below[kind]) return false;
      Item& opener = at(op);
      const bool strong = opener.count >= 2 && closer.count >= 2;
      const int use = strong ? 2 : 1;
      opener.count -= use;
      closer.count -= use;
      if (opener.open_count == 32 || closer.close_count == 32) return false;
      opener.opens = (opener.opens << 1) | (strong ? 1u : 0u);
      ++opener.open_count;
      closer.closes |= (strong ? 1u : 0u) << closer.close_count++;
      for (int d = opener.next; d != cur;) {
        const int next = at(d).next;
        remove(d);
        d = next;
      }
      if (opener.count == 0) remove(op);
      if (closer.count == 0) {
        const int next = closer.next;
        remove(cur);
        cur = next;
      }
    } else {
      if (closer.prev > failed_below[kind]) failed_below[kind] = closer.prev;
      const int next = closer.next;
      if (!closer.can_open) remove(cur);
      cur = next;
    }
  }
  while (tail_ >= 0 && tail_ != bottom) remove(tail_);
  return true;
}

// The start of a backtick run of exactly `length` at or after `from`, or npos.
std::size_t Reader::code_closer(std::string_view s, std::size_t from, std::size_t length) {
  if (length < no_closer_from_.size() && from >= no_closer_from_[length]) return std::string_view::npos;
  std::size_t i = from;
  while (i < s.size()) {
    const std::size_t found = s.find('`', i);
    if (found == std::string_view::npos) break;
    const std::size_t run = run_of(s, found, '`');
    if (run == length) return found;
    i = found + run;
  }
  if (length < no_closer_from_.size()) no_closer_from_[length] = from;
  return std::string_view::npos;
}

// The inline link after the "]" at `i`: "(", a destination without escapes, entities, angle
// brackets or line breaks, ")". Anything else after "](" refuses the text.
bool Reader::link_tail(std::string_view s, std::size_t i, std::string_view& url,
                       std::size_t& end) const {
  std::size_t k = i + 1;
  if (k >= s.size() || s[k] != '(') return false;
  ++k;
  k += leading_spaces(s.substr(k));
  const std::size_t start = k;
  int depth = 0;
  for (; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == ' ' || c == '\n') break;
    if (c == '(') {
      if (++depth > 8) return false;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == '\\' || c == '<' || (c == '&' && maybe_entity(s, k))) {
      return false;
    }
  }
  if (depth != 0) return false;
  url = s.substr(start, k - start);
  k += leading_spaces(s.substr(k));
  if (k >= s.size() || s[k] != ')') return false;
  end = k + 1;
  return true;
}

// The length of the URI autolink at `i` ("<scheme:...>"), or 0.
std::size_t Reader::autolink(std::string_view s, std::size_t i) const {
  std::size_t k = i + 1;
  const std::size_t scheme_start = k;
  while (k < s.size() && (is_alpha(static_cast<unsigned char>(s[k])) ||
                          is_digit(static_cast<unsigned char>(s[k])) || s[k] == '+' ||
                          s[k] == '.' || s[k] == '-'))
    ++k;
  const std::size_t scheme = k - scheme_start;
  if (scheme < 2 || scheme > 32 || k >= s.size() || s[k] != ':') return 0;
  for (++k; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c == '>') return k + 1 - i;
    if (c <= ' ' || c == '<' || c == '\\' || (c == '&' && maybe_entity(s, k))) return 0;
  }
  return 0;
}

bool Reader::inlines(std::string_view s) {
  items_.clear();
  brackets_.clear();
  head_ = tail_ = -1;
  no_closer_from_.fill(std::string_view::npos);
  unclosed_code_ = false;
  search_budget_ = 4096 + 16 * static_cast<long>(s.size());
  std::size_t text_start = 0;
  bool markup_chars = false;  // an '&', '<' or '>' since text_start
  const auto text_to = [&](std::size_t end) {
    if (end > text_start)
      items_.push_back({.kind = Item::Text, .plain = !markup_chars, .text = s.substr(text_start, end - text_start)});
    markup_chars = false;
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while ((i = next_special(s, i)) < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': {
        std::size_t e = i;
        while (e > text_start && s[e - 1] == ' ') --e;
        text_to(e);
        items_.push_back({.kind = Item::Break});
        text_start = ++i;
        break;
      }
      case '\\':
        if (i + 1 < n && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
          text_to(i);
          items_.push_back({.kind = Item::Text,
                            .plain = s[i + 1] != '&' && s[i + 1] != '<' && s[i + 1] != '>',
                            .text = s.substr(i + 1, 1)});
          i += 2;
          text_start = i;
        } else if (i + 1 < n && s[i + 1] == '\n') {
          text_to(i);
          items_.push_back({.kind = Item::Break});
          i += 2;
          text_start = i;
        } else {
          ++i;
        }
        break;
      case '`': {
        const std::size_t length = run_of(s, i, '`');
        const std::size_t closer = code_closer(s, i + length, length);
        if (closer == std::string_view::npos) {
          unclosed_code_ = true;
          i += length;
          break;
        }
        // After a backtick run that nothing closes, cmark-gfm's search for closers can miss
        // one that is there.
        if (unclosed_code_) return false;
        text_to(i);
        items_.push_back({.kind = Item::Code, .text = s.substr(i + length, closer - i - length)});
        i = closer + length;
        text_start = i;
        break;
      }
      case '*':
      case '_': {
        const std::size_t length = run_of(s, i, static_cast<char>(c));
        const auto before = static_cast<unsigned char>(i > 0 ? s[i - 1] : '\n');
        const auto after = static_cast<unsigned char>(i + length < n ? s[i + length] : '\n');
        // Unicode whitespace and punctuation next to a run: left to cmark-gfm.
        if (before >= 0x80 || after >= 0x80) return false;
        const bool space_before = before == ' ' || before == '\n';
        const bool space_after = after == ' ' || after == '\n';
        const bool left = !space_after && (!is_ascii_punct(after) || space_before || is_ascii_punct(before));
        const bool right = !space_before && (!is_ascii_punct(before) || space_after || is_ascii_punct(after));
        Item item{.kind = Item::Delim, .text = s.substr(i, length), .ch = static_cast<char>(c)};
        if (c == '*') {
          item.can_open = left;
          item.can_close = right;
        } else {
          item.can_open = left && (!right || is_ascii_punct(before));
          item.can_close = right && (!left || is_ascii_punct(after));
        }
        item.count = item.orig = static_cast<int>(length);
        text_to(i);
        const int index = static_cast<int>(items_.size());
        item.prev = tail_;
        if (tail_ >= 0) {
          items_[static_cast<std::size_t>(tail_)].next = index;
        } else {
          head_ = index;
        }
        tail_ = index;
        items_.push_back(std::move(item));
        i += length;
        text_start = i;
        break;
      }
      case '!':
        if (i + 1 < n && s[i + 1] == '[') {
          text_to(i);
          brackets_.push_back({static_cast<int>(items_.size()), tail_, true, true});
          items_.push_back({.kind = Item::Open, .text = s.substr(i, 2)});
          i += 2;
          text_start = i;
        } else {
          ++i;
        }
        break;
      case '[':
        text_to(i);
        brackets_.push_back({static_cast<int>(items_.size()), tail_, false, true});
        items_.push_back({.kind = Item::Open, .text = s.substr(i, 1)});
        text_start = ++i;
        break;
      case ']': {
        if (brackets_.empty()) {
          ++i;
          break;
        }
        const Bracket bracket = brackets_.back();
        brackets_.pop_back();
        std::string_view url;
        std::size_t end = 0;
        if (!bracket.active || !link_tail(s, i, url, end)) {
          // Inactive, or no inline link. Without link reference definitions (refused above)
          // the bracket stays text.
          if (bracket.active && i + 1 < n && s[i + 1] == '(') return false;
          ++i;
          break;
        }
        text_to(i);
        Item& open = items_[static_cast<std::size_t>(bracket.item)];
        open.matched = true;
        open.url = url;
        items_.push_back({.kind = Item::Close});
        if (!process_emphasis(bracket.bottom)) return false;
        if (!bracket.image)
          for (Bracket& b : brackets_)
            if (!b.image) b.active = false;
        i = end;
        text_start = i;
        break;
      }
      case '>':
        markup_chars = true;
        ++i;
        break;
      case '<': {
        if (i + 1 >= n) {
          markup_chars = true;
          ++i;
          break;
        }
        const auto next = static_cast<unsigned char>(s[i + 1]);
        if (next == '/' || next == '!' || next == '?') return false;  // raw HTML
        if (!is_alpha(next)) {
          markup_chars = true;
          ++i;
          break;
        }
        const std::size_t length = autolink(s, i);
        if (length == 0) return false;  // raw HTML, e-mail autolinks
        text_to(i);
        items_.push_back({.kind = Item::Autolink, .text = s.substr(i + 1, length - 2)});
        i += length;
        text_start = i;
        break;
      }
      case '&':
        if (maybe_entity(s, i)) return false;
        markup_chars = true;
        ++i;
        break;
      default:  // '~': strikethrough
        return false;
    }
  }
  text_to(n);
  if (!process_emphasis(-1)) return false;
  events_.inlines(items_);
  return true;
}

}  // namespace

bool read(std::string_view text, Events& events) {
  const bool done = Reader(text, events, scratch).run();
  // A very long text leaves no very large buffers behind.
  if (scratch.items.capacity() > 16384) scratch = Scratch();
  return done;
}

}  // namespace tidewing::markdown_reader
