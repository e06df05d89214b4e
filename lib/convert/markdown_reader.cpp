#include "convert/markdown_reader.hpp"

#include "convert/markdown_inlines.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// On x86-64 the special bytes are marked with the wider vector unit where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__)
#define TIDEWING_MARKS_AVX2 1
#include <immintrin.h>
#else
#define TIDEWING_MARKS_AVX2 0
#endif

namespace tidewing::markdown_reader {

namespace {

using detail::is_alpha;
using detail::is_digit;
using detail::run_of;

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

// The block reader's buffers, kept by each thread for its next read.
struct Scratch {
  std::vector<std::string_view> lines;
  std::string paragraph, literal;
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
        literal_(buffers.literal) {
    lines_.clear();
  }

  bool run();

 private:
  bool maybe_definition(std::size_t pos) const;
  static Marker list_marker(std::string_view line);
  bool start_list(std::string_view line, std::size_t indent);
  bool list_item(std::string_view line, const Marker& marker);
  bool line_of_paragraph(std::string_view line);
  std::size_t going_on_until(std::size_t pos) const;
  bool flush_paragraph();
  bool heading(std::string_view rest, std::size_t level);
  std::size_t fence(std::size_t pos, std::size_t indent, char c, std::size_t length,
                    std::string_view info);

  std::string_view src_;
  Events& events_;
  // The open paragraph's lines, leading spaces removed. Lines that follow each other in the
  // source may stand as one, their line breaks in it.
  std::vector<std::string_view>& lines_;
  std::string& paragraph_;
  std::string& literal_;
  OpenList list_;
  bool pipes_ = false;  // whether the text holds a '|' anywhere
};

// The characters a line may start with and be, after a line of a paragraph, another line of it
// whatever follows: none that starts a block, a list item, a heading underline, a table's
// delimiter row or an indent.
constexpr std::array<bool, 256> kGoesOn = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x21; c < 256; ++c) t[c] = c != 0x7F;
  for (const unsigned char c : std::string_view("#`~><-*_+=|:0123456789")) t[c] = false;
  return t;
}();

// Whether a text holds a control character other than the line break, and whether it holds a
// byte beyond ASCII: one pass without branches.
struct ByteKinds {
  bool control = false, high = false;
};
ByteKinds byte_kinds(std::string_view s) {
  const auto* const p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t k = 0;
  ByteKinds kinds;
#if defined(__SSE2__)
  // Each byte XOR '\n', less one, is at most 0x1E exactly for the controls but the line break
  // (which becomes 0xFF): the least of them tells. Sixteen bytes at a time, two blocks a turn.
  const __m128i newline = _mm_set1_epi8('\n'), one = _mm_set1_epi8(1);
  __m128i least = _mm_set1_epi8(-1), any = _mm_setzero_si128();
  const auto take = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    least = _mm_min_epu8(least, _mm_sub_epi8(_mm_xor_si128(v, newline), one));
    any = _mm_or_si128(any, v);
  };
  for (; k + 32 <= s.size(); k += 32) {
    take(p + k);
    take(p + k + 16);
  }
  if (k + 16 <= s.size()) {
    take(p + k);
    k += 16;
  }
  kinds.control = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(least, _mm_set1_epi8(0x1E)), least)) != 0;
  kinds.high = _mm_movemask_epi8(any) != 0;
#endif
  for (; k < s.size(); ++k) {
    kinds.control |= p[k] < 0x20 && p[k] != '\n';
    kinds.high |= p[k] >= 0x80;
  }
  return kinds;
}

bool Reader::run() {
  // NUL, carriage returns, tabs and the other controls are read by rules this reader does not
  // follow.
  const ByteKinds kinds = byte_kinds(src_);
  if (kinds.control) return false;
  if (kinds.high && (!utf8::is_valid(src_) || src_.starts_with("\xEF\xBB\xBF"))) return false;

  pipes_ = src_.find('|') != std::string_view::npos;
  std::size_t pos = 0;
  while (pos < src_.size()) {
    // Most lines go on with the paragraph before them: a line that starts with a character no
    // block starts with, in a text with no table. Such lines in a row are taken at once.
    if (!lines_.empty() && !pipes_ && kGoesOn[static_cast<unsigned char>(src_[pos])]) {
      const std::size_t end = going_on_until(pos);
      lines_.push_back(src_.substr(pos, end - pos));
      pos = end < src_.size() ? end + 1 : end;
      continue;
    }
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
  return events_.inlines(text);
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
  // Table rows, and delimiter rows even without a pipe. (The line starts with no space.)
  if (pipes_ && line.find('|') != std::string_view::npos) return false;
  if ((line[0] == '-' || line[0] == ':') && line.find_first_not_of("-: ") == std::string_view::npos)
    return false;
  lines_.push_back(line);
  return true;
}

// The end of the lines from `pos` on that go on with a paragraph, the first of which does: the
// line break before the first line that does not, or the end of the text. Only the byte after
// each line break is looked at, the line breaks found sixteen bytes at a time where the vector
// unit allows.
std::size_t Reader::going_on_until(std::size_t pos) const {
  const char* const p = src_.data();
  const std::size_t n = src_.size();
  const auto ends_here = [&](std::size_t at) {
    return at + 1 >= n || !kGoesOn[static_cast<unsigned char>(p[at + 1])];
  };
  std::size_t k = pos;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    for (auto breaks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline))); breaks != 0;
         breaks &= breaks - 1) {
      const std::size_t at = k + static_cast<std::size_t>(std::countr_zero(breaks));
      if (ends_here(at)) return at;
    }
  }
#endif
  for (; k < n; ++k)
    if (p[k] == '\n' && ends_here(k)) return k;
  return n;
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
  return events_.inlines(text);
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
  if (!events_.inlines(s)) return false;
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

}  // namespace

bool read(std::string_view text, Events& events) {
  const bool done = Reader(text, events, scratch).run();
  detail::trim_inline_state();
  return done;
}

namespace detail {

bool maybe_entity(std::string_view s, std::size_t i) {
  std::size_t k = i + 1;
  if (k < s.size() && s[k] == '#') ++k;
  const std::size_t start = k;
  while (k < s.size() && k - start < 40 &&
         (is_alpha(static_cast<unsigned char>(s[k])) || is_digit(static_cast<unsigned char>(s[k]))))
    ++k;
  return k > start && k < s.size() && s[k] == ';';
}

// "(", a destination without escapes, entities, angle brackets or line breaks, ")". Anything
// else after "](" refuses the text.
bool link_tail(std::string_view s, std::size_t i, std::string_view& url, std::size_t& end) {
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

std::size_t autolink(std::string_view s, std::size_t i) {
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

namespace {

// The first `c` at or after `from`, or npos. What is sought here is mostly a few bytes away:
// those are looked at one by one before the library's search, whose call costs more.
std::size_t find_near(std::string_view s, std::size_t from, char c) {
  const std::size_t near = s.size() - from < 16 ? s.size() : from + 16;
  for (std::size_t k = from; k < near; ++k)
    if (s[k] == c) return k;
  return near < s.size() ? s.find(c, near) : std::string_view::npos;
}

}  // namespace

std::string_view code_content(std::string_view raw, std::string& scratch) {
  std::string_view code = raw;
  if (find_near(code, 0, '\n') != std::string_view::npos) {
    scratch.assign(code);
    for (char& ch : scratch)
      if (ch == '\n') ch = ' ';
    code = scratch;
  }
  if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
      code.find_first_not_of(' ') != std::string_view::npos)
    code = code.substr(1, code.size() - 2);
  return code;
}

namespace {
thread_local InlineState inline_buffers;
}  // namespace

InlineState& inline_state() { return inline_buffers; }

void trim_inline_state() {
  if (inline_buffers.delimiters.capacity() > 16384 || inline_buffers.written.capacity() > (1u << 20) ||
      inline_buffers.special_marks.capacity() > (1u << 20) / 64)
    inline_buffers = InlineState();
}

void InlineState::start(std::size_t size) {
  written.clear();
  delimiters.clear();
  brackets.clear();
  head = tail = -1;
  seen = 0;
  failed_below[0] = failed_below[1] = -1;
  no_closer_from.fill(std::string_view::npos);
  unclosed_code = false;
  search_budget = 4096 + 16 * static_cast<long>(size);
}

void InlineState::remove(int d) {
  Delimiter& x = delimiters[static_cast<std::size_t>(d)];
  if (x.prev >= 0) {
    delimiters[static_cast<std::size_t>(x.prev)].next = x.next;
  } else {
    head = x.next;
  }
  if (x.next >= 0) {
    delimiters[static_cast<std::size_t>(x.next)].prev = x.prev;
  } else {
    tail = x.prev;
  }
  x.prev = x.next = -1;
}

// Each closer looks for its opener through the whole stack. The rules let a search stop
// early where an earlier closer of the same character found nothing, and cmark-gfm stops its
// searches at such places by rules of its own: a match found below one of them refuses the
// text, as does a text whose searches grow long.
bool InlineState::match(int cur, int bottom, int (&failed)[2]) {
  const auto at = [this](int i) -> Delimiter& { return delimiters[static_cast<std::size_t>(i)]; };
  while (cur >= 0) {
    Delimiter& closer = at(cur);
    if (!closer.can_close) {
      cur = closer.next;
      continue;
    }
    const int kind = closer.ch == '*' ? 0 : 1;
    int op = closer.prev;
    bool found = false;
    while (op >= 0 && op != bottom) {
      if (--search_budget < 0) return false;
      const Delimiter& o = at(op);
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
      if (op <= failed[kind]) return false;
      Delimiter& opener = at(op);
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
      if (closer.prev > failed[kind]) failed[kind] = closer.prev;
      const int next = closer.next;
      if (!closer.can_open) remove(cur);
      cur = next;
    }
  }
  return true;
}

namespace {

// The two ranges of special characters, [ \ ] ^ _ ` and < = >, each added to the bytes so that
// it becomes the bottom of the signed bytes, where one compare tells whether a byte is in it.
constexpr char kBracketsShift = static_cast<char>(-128 - '['), kBracketsBelow = -128 + 6;
constexpr char kAnglesShift = static_cast<char>(-128 - '<'), kAnglesBelow = -128 + 3;

#if defined(__SSE2__)
// The marks of sixteen bytes.
unsigned mark16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto eq = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto within = [v](char shift, char below) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(shift)), _mm_set1_epi8(below));
  };
  __m128i hit = _mm_or_si128(within(kBracketsShift, kBracketsBelow), within(kAnglesShift, kAnglesBelow));
  hit = _mm_or_si128(hit, _mm_or_si128(eq('\n'), eq('*')));
  hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(eq('!'), eq('&')), eq('~')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

void mark_words(const unsigned char* p, std::size_t words, std::uint64_t* marks) {
  for (std::size_t w = 0; w < words; ++w, p += 64)
    marks[w] = mark16(p) | std::uint64_t{mark16(p + 16)} << 16 | std::uint64_t{mark16(p + 32)} << 32 |
               std::uint64_t{mark16(p + 48)} << 48;
}
#else
void mark_words(const unsigned char* p, std::size_t words, std::uint64_t* marks) {
  for (std::size_t w = 0; w < words; ++w, p += 64) {
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; ++k) m |= std::uint64_t{kSpecial[p[k]]} << k;
    marks[w] = m;
  }
}
#endif

#if TIDEWING_MARKS_AVX2
// The same, thirty-two bytes at a time, where the processor has the wider vector unit.
[[gnu::target("avx2")]] inline std::uint32_t mark32(const unsigned char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i brackets =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(kBracketsBelow), _mm256_add_epi8(v, _mm256_set1_epi8(kBracketsShift)));
  const __m256i angles =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(kAnglesBelow), _mm256_add_epi8(v, _mm256_set1_epi8(kAnglesShift)));
  __m256i hit = _mm256_or_si256(brackets, angles);
  hit = _mm256_or_si256(hit, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')),
                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('*'))));
  hit = _mm256_or_si256(hit, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('!')),
                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&'))));
  hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('~')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}

[[gnu::target("avx2")]] void mark_words_avx2(const unsigned char* p, std::size_t words, std::uint64_t* marks) {
  for (std::size_t w = 0; w < words; ++w, p += 64) marks[w] = mark32(p) | std::uint64_t{mark32(p + 32)} << 32;
}
#endif

}  // namespace

void mark_specials(std::string_view s, std::uint64_t* marks) {
  const auto* const p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t words = s.size() / 64;
#if TIDEWING_MARKS_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    mark_words_avx2(p, words, marks);
  } else {
    mark_words(p, words, marks);
  }
#else
  mark_words(p, words, marks);
#endif
  // The last bytes, copied where a whole word of them can be read.
  alignas(32) unsigned char last[64] = {};
  const std::size_t rest = s.size() - words * 64;
  if (rest > 0) std::memcpy(last, p + words * 64, rest);
  mark_words(last, 1, marks + words);
  marks[words] |= std::uint64_t{1} << rest;
}

std::size_t InlineState::code_closer(std::string_view s, std::size_t from, std::size_t length) {
  if (length < no_closer_from.size() && from >= no_closer_from[length]) return std::string_view::npos;
  std::size_t i = from;
  while (i < s.size()) {
    const std::size_t found = find_near(s, i, '`');
    if (found == std::string_view::npos) break;
    const std::size_t run = run_of(s, found, '`');
    if (run == length) return found;
    i = found + run;
  }
  if (length < no_closer_from.size()) no_closer_from[length] = from;
  return std::string_view::npos;
}

}  // namespace detail

}  // namespace tidewing::markdown_reader
