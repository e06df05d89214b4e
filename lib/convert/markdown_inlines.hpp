// The quick reader's inline content: a paragraph or heading read and written in one pass,
// straight into the renderer's text. The reader keeps no list of pieces: it writes the text as
// it goes and notes where each run of '*' or '_' stands in what it wrote. Emphasis is resolved
// closer by closer as the runs are read, while no bracket is open.
//
// Where plain text is written as it is and every marker is no longer than the characters of
// the run it stands for (the usual case), the runs are written with the text, straight into
// the renderer's text, and each time every run read is settled, the markers are put in place
// there: the text from the first run on is moved once, towards its start. Otherwise the text
// is written into a buffer of its own, and copied once more at the end with each run's markers
// (or its characters, where they stay text) put in their places. A link's label is settled
// either way when its "]" is read, and replaced by the link.
//
// The renderer is a template parameter; its member functions write into the string given:
//   text(to, text), plain_text(to, text)   // the latter holds no '&', '<' or '>'
//   code(to, code), line_break(to)         // soft and hard breaks are written alike
//   link(to, label, url)                   // links and images; the label already written
// and tells the markers of emphasis, whether a text holding none of '&', '<' and '>' is
// written as it is, whether a line break is written as a "\n" alone, and whether a code span
// between single backticks is written as it stands where its code holds none of '&', '<',
// '>' and line breaks and loses no spaces:
//   emphasis_marker(strong, open) -> std::string_view, plain_verbatim() -> bool,
//   plain_line_breaks() -> bool, code_verbatim() -> bool
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing::markdown_reader {

namespace detail {

inline constexpr std::array<bool, 256> kAsciiPunct = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 128; ++c)
    t[c] = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  return t;
}();
constexpr bool is_ascii_punct(unsigned char c) { return kAsciiPunct[c]; }
constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline std::size_t run_of(std::string_view s, std::size_t from, char c) {
  if (from >= s.size() || s[from] != c) return 0;
  std::size_t n = from + 1;
  while (n < s.size() && s[n] == c) ++n;
  return n - from;
}

// What the rules of emphasis ask of the character before or after a run of '*' or '_': a
// space (a line break, or no character, counts as one), ASCII punctuation, a byte of a
// character beyond ASCII (left to cmark-gfm), or anything else.
enum FlankClass : std::uint8_t { kFlankOther, kFlankSpace, kFlankPunct, kFlankWide };
inline constexpr std::array<std::uint8_t, 256> kFlankClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c >= 0x80 ? kFlankWide : c == ' ' || c == '\n' ? kFlankSpace : kAsciiPunct[c] ? kFlankPunct : kFlankOther;
  return t;
}();

// Whether a run can open (bit 0) or close (bit 1) emphasis, or is left to cmark-gfm (bit 2), by
// its character ('_' or not) and the classes of the characters around it:
// kFlanking[underscore][4 * before + after].
inline constexpr unsigned kCanOpen = 1, kCanClose = 2, kFlankRefused = 4;
inline constexpr std::array<std::array<std::uint8_t, 16>, 2> kFlanking = [] {
  std::array<std::array<std::uint8_t, 16>, 2> t{};
  for (unsigned u = 0; u < 2; ++u)
    for (unsigned before = 0; before < 4; ++before)
      for (unsigned after = 0; after < 4; ++after) {
        std::uint8_t& f = t[u][4 * before + after];
        if (before == kFlankWide || after == kFlankWide) {
          f = kFlankRefused;
          continue;
        }
        const bool space_before = before == kFlankSpace, space_after = after == kFlankSpace;
        const bool punct_before = before == kFlankPunct, punct_after = after == kFlankPunct;
        const bool left = !space_after && (!punct_after || space_before || punct_before);
        const bool right = !space_before && (!punct_before || space_after || punct_after);
        const bool open = u ? left && (!right || punct_before) : left;
        const bool close = u ? right && (!left || punct_after) : right;
        f = static_cast<std::uint8_t>((open ? kCanOpen : 0) | (close ? kCanClose : 0));
      }
  return t;
}();

// The characters that end a run of plain text inside a paragraph or heading.
inline constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\n\\`*_[]!<>&~")) t[c] = true;
  return t;
}();

// Marks the special bytes of `s` (and '^' and '='; see below), a bit for each: bit k of word
// w for byte 64 * w + k, in s.size() / 64 + 1 words. The bit just after the last byte is set
// too, so that a search needs no other end.
void mark_specials(std::string_view s, std::uint64_t* marks);

// Finds the bytes that end a run of plain text. The text is marked once, in a loop of its own
// (with the vector unit where there is one), and each search is then a look at a word or two
// of the marks, with no vector register to keep in the reader's loop. The marks also hold '^'
// and '=', which the reader passes over: with them, each of the two ranges of special
// characters costs the vector one compare.
class SpecialScanner {
 public:
  // `marks` is the buffer the marks are written into.
  SpecialScanner(std::string_view s, std::vector<std::uint64_t>& marks) : n_(s.size()) {
    const std::size_t words = s.size() / 64 + 1;
    if (marks.size() < words) marks.resize(words);
    mark_specials(s, marks.data());
    marks_ = marks.data();
  }

  // The position of the first special byte at or after `i`, or the size.
  std::size_t next(std::size_t i) const {
    if (i >= n_) return n_;
    std::size_t w = i / 64;
    std::uint64_t m = marks_[w] & (~std::uint64_t{0} << (i % 64));
    while (m == 0) m = marks_[++w];  // the bit after the end stops it
    return w * 64 + static_cast<std::size_t>(std::countr_zero(m));
  }

 private:
  std::size_t n_;
  const std::uint64_t* marks_;
};

// The special bytes a code span's code may hold and still stand as it is read: all but the
// backtick, the line break, '&', '<' and '>'.
inline constexpr std::array<bool, 256> kStandsInCode = [] {
  std::array<bool, 256> t = kSpecial;
  for (const unsigned char c : std::string_view("`\n&<>")) t[c] = false;
  t['^'] = t['='] = true;  // marked with the special bytes
  return t;
}();

// Where the code span that starts with the single backtick at `i` ends, when it closes with a
// single backtick and its code stands as it is read (see code_as_it_stands); otherwise 0. The
// special bytes alone are looked at: the backtick and all that keeps the code from standing as
// it is are among them. (No other run of backticks comes first, so that it is the span the full
// search finds.)
inline std::size_t short_code_as_it_stands(std::string_view s, std::size_t i, const SpecialScanner& special) {
  if (i + 1 >= s.size() || s[i + 1] == '`') return 0;
  std::size_t k = special.next(i + 1);
  while (k < s.size() && kStandsInCode[static_cast<unsigned char>(s[k])]) k = special.next(k + 1);
  if (k >= s.size() || s[k] != '`' || (k + 1 < s.size() && s[k + 1] == '`')) return 0;
  if (k - i > 2 && s[i + 1] == ' ' && s[k - 1] == ' ') return 0;  // one space stripped at each end
  return k + 1;
}

// Copies `n` bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two words that may overlap.
template <class Word>
[[gnu::always_inline]] inline void copy_two_words(char* to, const char* from, std::size_t n) {
  Word a, b;
  std::memcpy(&a, from, sizeof(Word));
  std::memcpy(&b, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &a, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &b, sizeof(Word));
}

template <std::size_t N>
struct Bytes {
  unsigned char b[N];
};

// Copies `n` bytes without a call: the pieces of a paragraph are a few bytes or a line each,
// and a call into the library's copy costs more than the copy.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n >= 32) {
    copy_two_words<Bytes<32>>(to, from, n);
  } else if (n >= 16) {
    copy_two_words<Bytes<16>>(to, from, n);
  } else if (n >= 8) {
    copy_two_words<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_two_words<std::uint32_t>(to, from, n);
  } else {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

// Writes a marker of at most two characters at `o`; returns the end of it.
[[gnu::always_inline]] inline char* put_short_marker(char* o, std::string_view marker) {
  if (marker.size() > 0) o[0] = marker[0];
  if (marker.size() > 1) o[1] = marker[1];
  return o + marker.size();
}

// Moves `n` bytes from `from` down to `to`, which may overlap them.
inline void move_short(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::memmove(to, from, n);
  } else if (n >= 8) {
    copy_two_words<std::uint64_t>(to, from, n);  // both words are read before either is written
  } else if (n >= 4) {
    copy_two_words<std::uint32_t>(to, from, n);
  } else {
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];  // `to` comes first
  }
}

// Appends `text` to `to` in place, the string's own append being a call out of line.
inline void put(std::string& to, std::string_view text) {
  const std::size_t size = to.size();
  to.resize_and_overwrite(size + text.size(), [&](char* p, std::size_t) {
    copy_short(p + size, text.data(), text.size());
    return size + text.size();
  });
}

// Whether the code of a span, as read, is its content and holds none of '&', '<' and '>'.
inline bool code_as_it_stands(std::string_view code) {
  if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ') return false;
  for (const char c : code)
    if (c == '&' || c == '<' || c == '>' || c == '\n') return false;
  return true;
}

// Whether the "&" at `i` may begin an entity or numeric character reference.
bool maybe_entity(std::string_view s, std::size_t i);
// The inline link after the "]" at `i`: its destination and the position after its ")".
bool link_tail(std::string_view s, std::size_t i, std::string_view& url, std::size_t& end);
// The length of the URI autolink at `i` ("<scheme:...>"), or 0.
std::size_t autolink(std::string_view s, std::size_t i);
// The content of a code span from its raw text: line breaks as spaces, one space stripped at
// each end where both have one. `scratch` holds it when it changed.
std::string_view code_content(std::string_view raw, std::string& scratch);

// A run of '*' or '_', on the delimiter stack until emphasis is resolved.
struct Delimiter {
  std::uint32_t at;      // the length of the written text where the run stands
  std::uint32_t source;  // the run's position in the text read
  char ch;
  bool can_open, can_close;
  std::uint8_t open_count = 0, close_count = 0;
  int count, orig;  // the characters left as text, and those of the run
  int prev = -1, next = -1;  // neighbours on the stack
  // The emphasis this run opens and closes, one bit each (set for strong), innermost last in
  // `opens` and first in `closes`: bit 0 is written first.
  std::uint32_t opens = 0, closes = 0;
};

struct Bracket {
  std::uint32_t at;     // where its "[" or "![" was written
  std::uint32_t label;  // where the label starts in the written text
  int delimiters;       // the runs read before it
  int bottom;           // the top of the delimiter stack when it was read
  bool image;
  bool active;
};

// The state of one paragraph's inline content that does not depend on the renderer, and the
// thread's buffers, kept for its next paragraph.
struct InlineState {
  std::string written, label, code;
  std::vector<std::uint64_t> special_marks;  // the scanner's
  std::vector<Delimiter> delimiters;
  std::vector<Bracket> brackets;
  int head = -1, tail = -1;
  long search_budget = 0;  // steps of opener searches left
  bool unclosed_code = false;
  // For each backtick run length below the size: no run of that length starts at or after it.
  std::array<std::size_t, 32> no_closer_from{};

  void start(std::size_t size);
  void push(Delimiter d) {
    const int index = static_cast<int>(delimiters.size());
    d.prev = tail;
    if (tail >= 0) {
      delimiters[static_cast<std::size_t>(tail)].next = index;
    } else {
      head = index;
    }
    tail = index;
    delimiters.push_back(d);
  }
  // The paragraph's own pass over the runs, taken as far as they are read; called while no
  // bracket is open, for the runs inside one may still become a link's. False when the text
  // is refused.
  bool advance() {
    if (seen >= delimiters.size()) return true;
    const int from = static_cast<int>(seen);
    seen = delimiters.size();
    return match(from, -1, failed_below);
  }
  // The emphasis of the runs above `bottom` (a run, or -1 for the whole stack), which then
  // leave the stack. False when the text is refused.
  bool resolve(int bottom) {
    int fresh[2] = {-1, -1};
    if (!match(bottom < 0 ? head : delimiters[static_cast<std::size_t>(bottom)].next, bottom, fresh))
      return false;
    while (tail >= 0 && tail != bottom) remove(tail);
    return true;
  }
  // Forgets the runs once every one of them is settled in the written text.
  void forget_delimiters() {
    delimiters.clear();
    head = tail = -1;
    seen = 0;
    failed_below[0] = failed_below[1] = -1;
  }
  // The start of a backtick run of exactly `length` at or after `from`, or npos.
  std::size_t code_closer(std::string_view s, std::size_t from, std::size_t length);

 private:
  // Matches the closers from the run `cur` on with the openers above `bottom`.
  bool match(int cur, int bottom, int (&failed)[2]);
  void remove(int d);

  std::size_t seen = 0;  // the runs the paragraph's pass has looked at
  int failed_below[2] = {-1, -1};  // of that pass, for '*' and '_'
};

// The calling thread's state.
InlineState& inline_state();
// Called after a read: a very long text leaves no very large buffers behind.
void trim_inline_state();

// Writes the text written from `from` on, with the runs from `first` on in their places, to
// the end of `to`.
template <class Out>
void settle(const InlineState& st, std::string_view s, Out& out, std::size_t from,
            std::size_t first, std::string& to) {
  const std::string_view markers[2][2] = {
      {out.emphasis_marker(false, false), out.emphasis_marker(false, true)},
      {out.emphasis_marker(true, false), out.emphasis_marker(true, true)}};
  if (!out.plain_verbatim()) {
    // The characters left of a run go through the renderer's escaping.
    std::size_t done = from;
    for (std::size_t k = first; k < st.delimiters.size(); ++k) {
      const Delimiter& d = st.delimiters[k];
      to.append(st.written, done, d.at - done);
      done = d.at;
      for (int c = 0; c < d.close_count; ++c) to += markers[(d.closes >> c) & 1u][0];
      if (d.count > 0) out.plain_text(to, s.substr(d.source, static_cast<std::size_t>(d.count)));
      for (int c = 0; c < d.open_count; ++c) to += markers[(d.opens >> c) & 1u][1];
    }
    to.append(st.written, done);
    return;
  }
  // Each marker takes the place of at least one character of its run: the run's length times
  // the longest marker bounds what the run becomes.
  std::size_t longest = 1;
  for (const auto& pair : markers)
    for (const std::string_view m : pair) longest = m.size() > longest ? m.size() : longest;
  std::size_t bound = st.written.size() - from;
  for (std::size_t k = first; k < st.delimiters.size(); ++k)
    bound += static_cast<std::size_t>(st.delimiters[k].orig) * longest;
  const auto put = [](char* o, std::string_view m) {
    for (const char c : m) *o++ = c;
    return o;
  };
  const std::size_t start = to.size();
  to.resize_and_overwrite(start + bound, [&](char* p, std::size_t) {
    char* o = p + start;
    const char* w = st.written.data();
    std::size_t done = from;
    for (std::size_t k = first; k < st.delimiters.size(); ++k) {
      const Delimiter& d = st.delimiters[k];
      copy_short(o, w + done, d.at - done);
      o += d.at - done;
      done = d.at;
      for (int c = 0; c < d.close_count; ++c) o = put(o, markers[(d.closes >> c) & 1u][0]);
      for (int c = 0; c < d.count; ++c) *o++ = d.ch;
      for (int c = 0; c < d.open_count; ++c) o = put(o, markers[(d.opens >> c) & 1u][1]);
    }
    std::memcpy(o, w + done, st.written.size() - done);
    o += st.written.size() - done;
    return static_cast<std::size_t>(o - p);
  });
}

// Puts the markers of the runs from `first` on in their places in `buf`, whose byte k is the
// byte k + `base` of the written text, in which the runs stand with all their characters.
// Each run's markers and characters left take no more room than the run: the text is moved
// towards its start, in place.
template <class Out>
void settle_in_place(const InlineState& st, Out& out, std::string& buf, std::size_t base,
                     std::size_t first) {
  if (first >= st.delimiters.size()) return;
  const std::string_view markers[2][2] = {
      {out.emphasis_marker(false, false), out.emphasis_marker(false, true)},
      {out.emphasis_marker(true, false), out.emphasis_marker(true, true)}};
  const auto put = [](char* o, std::string_view m) {
    for (const char c : m) *o++ = c;
    return o;
  };
  char* const p = buf.data();
  char* o = p + (st.delimiters[first].at - base);
  const char* r = o;  // what is read next; never before `o`
  for (std::size_t k = first; k < st.delimiters.size(); ++k) {
    const Delimiter& d = st.delimiters[k];
    const char* at = p + (d.at - base);
    if (o != r) std::memmove(o, r, static_cast<std::size_t>(at - r));
    o += at - r;
    for (int c = 0; c < d.close_count; ++c) o = put(o, markers[(d.closes >> c) & 1u][0]);
    for (int c = 0; c < d.count; ++c) *o++ = d.ch;
    for (int c = 0; c < d.open_count; ++c) o = put(o, markers[(d.opens >> c) & 1u][1]);
    r = at + d.orig;
  }
  const std::size_t rest = static_cast<std::size_t>(p + buf.size() - r);
  if (o != r) std::memmove(o, r, rest);
  buf.resize(static_cast<std::size_t>(o - p) + rest);
}

}  // namespace detail

// Reads the inline content `s` of a paragraph or heading and writes it through `out`, at the
// end of `to`. False when the text is refused (`to` may then hold part of it).
template <class Out>
bool read_inlines(std::string_view s, Out& out, std::string& to) {
  using namespace detail;
  InlineState& st = inline_state();
  st.start(s.size());
  const bool verbatim = out.plain_verbatim();
  // Whether a line break that ends no spaces stays in the text around it, and a code span
  // written as it stands.
  const bool breaks_in_text = verbatim && out.plain_line_breaks();
  const bool code_in_text = verbatim && out.code_verbatim();
  const std::string_view markers[2][2] = {  // [strong][open]
      {out.emphasis_marker(false, false), out.emphasis_marker(false, true)},
      {out.emphasis_marker(true, false), out.emphasis_marker(true, true)}};
  // For '*' and '_' [0, 1], and emphasis and strong emphasis: whether the runs are their own
  // markers.
  bool own_markers[2][2];
  for (int u = 0; u < 2; ++u)
    for (int strong = 0; strong < 2; ++strong) {
      const std::string_view run = std::string_view(u ? "__" : "**").substr(0, strong ? 2 : 1);
      own_markers[u][strong] = markers[strong][0] == run && markers[strong][1] == run;
    }
  // Whether the runs are written with the text and settled in place (see above).
  const bool in_place = verbatim && markers[1][1].size() <= 2 && markers[1][0].size() <= 2 &&
                        markers[0][1].size() <= 1 && markers[0][0].size() <= 1;
  std::string& w = in_place ? to : st.written;
  std::size_t text_start = 0;
  bool markup_chars = false;  // an '&', '<' or '>' since text_start
  const auto text_to = [&](std::size_t end) {
    if (end > text_start) {
      const std::string_view piece = s.substr(text_start, end - text_start);
      if (markup_chars) {
        out.text(w, piece);
      } else if (verbatim) {
        put(w, piece);
      } else {
        out.plain_text(w, piece);
      }
    }
    markup_chars = false;
  };
  // Takes the paragraph's pass over the runs as far as read, where no bracket is open; once
  // every run is settled, the text read up to `upto` is written and the markers go in place.
  const auto advance = [&](std::size_t upto) {
    if (!st.brackets.empty()) return true;
    if (!st.advance()) return false;
    if (in_place && st.head < 0 && !st.delimiters.empty()) {
      text_to(upto);
      text_start = upto;
      settle_in_place(st, out, w, 0, 0);
      st.forget_delimiters();
    }
    return true;
  };
  // In place, an opener read while the stack is empty and no bracket open is kept here, off
  // the stack, until a closer of its own ends it, or another run or a bracket puts it on the
  // stack. Left open, it is text, as it was written.
  struct {
    std::uint32_t at, source;
    char ch;
    std::uint8_t length = 0;  // none kept
  } lone;
  const auto push_lone = [&] {
    if (lone.length == 0) return;
    st.push({.at = lone.at,
             .source = lone.source,
             .ch = lone.ch,
             .can_open = true,
             .can_close = false,
             .count = lone.length,
             .orig = lone.length});
    lone.length = 0;
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  const SpecialScanner special(s, st.special_marks);
  while ((i = special.next(i)) < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n': {
        if (breaks_in_text && (i == 0 || s[i - 1] != ' ')) {
          ++i;
          break;
        }
        std::size_t e = i;
        while (e > text_start && s[e - 1] == ' ') --e;
        text_to(e);
        out.line_break(w);
        text_start = ++i;
        break;
      }
      case '\\':
        if (i + 1 < n && is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
          text_to(i);
          const char e = s[i + 1];
          if (e == '&' || e == '<' || e == '>') {
            out.text(w, s.substr(i + 1, 1));
          } else {
            out.plain_text(w, s.substr(i + 1, 1));
          }
          i += 2;
          text_start = i;
        } else if (i + 1 < n && s[i + 1] == '\n') {
          text_to(i);
          out.line_break(w);
          i += 2;
          text_start = i;
        } else {
          ++i;
        }
        break;
      case '`': {
        if (code_in_text && !st.unclosed_code) {
          const std::size_t end = short_code_as_it_stands(s, i, special);
          if (end != 0) {
            i = end;
            break;
          }
        }
        const std::size_t length = run_of(s, i, '`');
        const std::size_t closer = st.code_closer(s, i + length, length);
        if (closer == std::string_view::npos) {
          st.unclosed_code = true;
          i += length;
          break;
        }
        // After a backtick run that nothing closes, cmark-gfm's search for closers can miss
        // one that is there.
        if (st.unclosed_code) return false;
        if (code_in_text && length == 1 && code_as_it_stands(s.substr(i + 1, closer - i - 1))) {
          i = closer + 1;
          break;
        }
        text_to(i);
        out.code(w, code_content(s.substr(i + length, closer - i - length), st.code));
        i = closer + length;
        text_start = i;
        break;
      }
      case '*':
      case '_': {
        std::size_t length = 1;
        while (i + length < n && s[i + length] == static_cast<char>(c)) ++length;
        const auto before = static_cast<unsigned char>(i > 0 ? s[i - 1] : '\n');
        const auto after = static_cast<unsigned char>(i + length < n ? s[i + length] : '\n');
        const unsigned flanking = kFlanking[c == '_'][4u * kFlankClass[before] + kFlankClass[after]];
        // Unicode whitespace and punctuation next to a run: left to cmark-gfm.
        if (flanking & kFlankRefused) return false;
        const bool can_open = (flanking & kCanOpen) != 0, can_close = (flanking & kCanClose) != 0;
        // A closer of the lone opener, of its character and length: the usual emphasis, put
        // in place with no stack. (Runs of one or two, of equal length, are never kept apart
        // by the rule of three.) No run is of length 0, the length of none kept.
        if (can_close && lone.length == length && lone.ch == static_cast<char>(c) && st.search_budget > 0) {
          --st.search_budget;
          const std::size_t at = lone.at, source = lone.source;
          lone.length = 0;
          const bool strong = length == 2;
          if (own_markers[c == '_'][strong]) {
            // Both runs are their own markers: the text stays as it is.
            i += length;
            break;
          }
          const std::string_view open = markers[strong][1];
          if (!markup_chars && at >= w.size()) {
            // The opener is in the text not yet written, which goes out with the markers in
            // place at once.
            const std::string_view close = markers[strong][0];
            const std::size_t before = source - text_start, inside = i - source - length;
            const std::size_t size = w.size();
            w.resize_and_overwrite(size + before + open.size() + inside + close.size(), [&](char* p, std::size_t) {
              char* o = p + size;
              copy_short(o, s.data() + text_start, before);
              o = put_short_marker(o + before, open);
              copy_short(o, s.data() + source + length, inside);
              o = put_short_marker(o + inside, close);
              return static_cast<std::size_t>(o - p);
            });
            i += length;
            text_start = i;
            break;
          }
          // The opener's characters become its marker and the text after it moves up to it;
          // the closer's marker follows.
          text_to(i);
          const std::size_t inner = w.size() - at - length;
          char* const p = w.data() + at;
          if (open.size() != length) {
            move_short(p + open.size(), p + length, inner);
            w.resize(at + open.size() + inner);
          }
          copy_short(p, open.data(), open.size());
          put(w, markers[strong][0]);
          i += length;
          text_start = i;
          break;
        }
        // A run that can neither open nor close stays text, written with the text around it.
        if (can_open || can_close) {
          push_lone();
          if (!in_place) {
            text_to(i);
            text_start = i + length;
          } else if (markup_chars) {
            text_to(i);
            text_start = i;
          }
          if (in_place && !can_close && length <= 2 && st.delimiters.empty() && st.brackets.empty()) {
            lone = {static_cast<std::uint32_t>(w.size() + (i - text_start)), static_cast<std::uint32_t>(i),
                    static_cast<char>(c), static_cast<std::uint8_t>(length)};
            i += length;
            break;
          }
          // In place, the run stays in the text, which is written later as it is up to it.
          st.push({.at = static_cast<std::uint32_t>(w.size() + (in_place ? i - text_start : 0)),
                   .source = static_cast<std::uint32_t>(i),
                   .ch = static_cast<char>(c),
                   .can_open = can_open,
                   .can_close = can_close,
                   .count = static_cast<int>(length),
                   .orig = static_cast<int>(length)});
          if (can_close && !advance(i + length)) return false;
        }
        i += length;
        break;
      }
      case '!':
      case '[': {
        const bool image = c == '!';
        if (image && (i + 1 >= n || s[i + 1] != '[')) {
          ++i;
          break;
        }
        push_lone();
        text_to(i);
        const auto at = static_cast<std::uint32_t>(w.size());
        const std::size_t length = image ? 2 : 1;
        out.plain_text(w, s.substr(i, length));
        st.brackets.push_back({at, static_cast<std::uint32_t>(w.size()),
                               static_cast<int>(st.delimiters.size()), st.tail, image, true});
        i += length;
        text_start = i;
        break;
      }
      case ']': {
        if (st.brackets.empty()) {
          ++i;
          break;
        }
        const Bracket bracket = st.brackets.back();
        st.brackets.pop_back();
        std::string_view url;
        std::size_t end = 0;
        if (!bracket.active || !link_tail(s, i, url, end)) {
          // Inactive, or no inline link. Without link reference definitions (refused by the
          // block reader) the bracket stays text.
          if (bracket.active && i + 1 < n && s[i + 1] == '(') return false;
          ++i;
          if (!advance(i)) return false;
          break;
        }
        text_to(i);
        if (!st.resolve(bracket.bottom)) return false;
        if (!bracket.image)
          for (Bracket& b : st.brackets)
            if (!b.image) b.active = false;
        // The label replaces the bracket and all written after it, as the link.
        const auto first = static_cast<std::size_t>(bracket.delimiters);
        if (in_place) {
          st.label.assign(w, bracket.label);
          settle_in_place(st, out, st.label, bracket.label, first);
        } else {
          st.label.clear();
          settle(st, s, out, bracket.label, first, st.label);
        }
        w.resize(bracket.at);
        st.delimiters.resize(first);
        out.link(w, st.label, url);
        i = end;
        text_start = i;
        if (!advance(i)) return false;
        break;
      }
      case '^':
      case '=':
        ++i;
        break;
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
        const std::string_view address = s.substr(i + 1, length - 2);
        st.label.clear();
        out.text(st.label, address);
        out.link(w, st.label, address);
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
  if (!st.advance()) return false;
  if (in_place) {
    settle_in_place(st, out, w, 0, 0);
  } else {
    settle(st, s, out, 0, 0, to);
  }
  return true;
}

}  // namespace tidewing::markdown_reader
