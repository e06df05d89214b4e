/*
 * Cuts text into pieces under a size limit, in two ways. chunk_source_text counts source
 * characters: window_cut proposes a cut, and adjust_html or adjust_markdown moves it off entities,
 * tags and links. fit_converted_piece counts characters after conversion: it searches given ends,
 * such as split_break_positions lists, for the longest piece that fits, and falls back to every
 * character position. Positions count characters, and a cut at p puts character p into the next
 * piece.
 */
#include "convert/split.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tidewing {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the last `c` in [from, to), or kNone.
std::size_t last_of(std::u32string_view chars, std::size_t from, std::size_t to, char32_t c) {
  for (std::size_t i = to; i > from; --i) {
    if (chars[i - 1] == c) return i - 1;
  }
  return kNone;
}
// Index of the first `c` in [from, to), or kNone.
std::size_t first_of(std::u32string_view chars, std::size_t from, std::size_t to, char32_t c) {
  for (std::size_t i = from; i < to; ++i) {
    if (chars[i] == c) return i;
  }
  return kNone;
}

bool is_sentence_end(char32_t c) {
  return c == '!' || c == '.' || c == ':' || c == ';' || c == '?';
}

// Step 1 of the chunker: the preferred cut inside the window [s, s + limit).
std::size_t window_cut(std::u32string_view chars, std::size_t s, std::size_t limit) {
  // Needs s + limit within the text, which the caller's loop condition ensures. The cut falls just
  // after the break character: "ab cd efgh" with limit 7 is cut at 6, after the second blank.
  const std::size_t end = s + limit;
  for (std::size_t i = end; i > s; --i) {
    if (chars[i - 1] == '\n' || chars[i - 1] == '\r') return i;
  }
  for (std::size_t i = end; i > s; --i) {
    if (chars[i - 1] == ' ' || chars[i - 1] == '\t') return i;
  }
  for (std::size_t i = end - 1; i > s; --i) {
    if (is_sentence_end(chars[i - 1]) && is_ascii_white_space(chars[i])) {
      std::size_t cut = i;
      while (cut < end && is_ascii_white_space(chars[cut])) ++cut;
      return cut;
    }
  }
  return end;
}

// Moves the cut off a tag that straddles it. Whole tags before p are stepped over from the left,
// so a '<' in a quoted value does not count. "hello<b>xyz" with limit 6 has p = 6 and is cut at 5.
std::size_t adjust_html(std::u32string_view chars, std::size_t n, std::size_t s, std::size_t limit,
                        std::size_t p) {
  p = avoid_entity_split(chars, n, s, p);
  if (!(s < p && p <= n)) return p;
  std::size_t a = first_of(chars, s, p, '<');
  while (a != kNone) {
    const auto end = find_tag_end(chars, n, a, true, s + limit);
    if (end && *end < p) {
      a = first_of(chars, *end + 1, p, '<');
      continue;
    }
    // A tag that opens the piece cannot be left to the next one, so the cut goes after it; the
    // bound s + limit keeps that inside the window.
    if (a > s) return a;
    return end ? *end + 1 : p;
  }
  return p;
}

std::size_t adjust_markdown(std::u32string_view chars, std::size_t n, std::size_t s,
                            std::size_t p) {
  p = avoid_entity_split(chars, n, s, p);
  if (!(s < p && p <= n)) return p;
  const std::size_t reach = std::min(n, 2 * p - s + 1);
  bool moved = false;
  std::size_t q = last_of(chars, s, p, '[');
  if (q == kNone && p - 1 >= s && chars[p - 1] == '!' && p < n && chars[p] == '[') q = p - 1;
  if (q != kNone) {
    // A ')' at or after p means the link straddles the cut, which then goes before the '[': "see
    // [a b](u)" with limit 8 moves from 7 to 4.
    const std::size_t close = first_of(chars, q, reach, ')');
    if (close != kNone && close >= p) {
      p = q;
      moved = true;
    }
  }
  if (!moved) {
    const std::size_t lt = last_of(chars, s, p, '<');
    if (lt != kNone) {
      const std::size_t bar = first_of(chars, lt + 1, reach, '|');
      const std::size_t gt = bar == kNone ? kNone : first_of(chars, bar + 1, reach, '>');
      if (gt != kNone && gt >= p) p = lt;
    }
  }
  std::size_t backslashes = 0;
  while (p > backslashes && chars[p - 1 - backslashes] == '\\') ++backslashes;
  // In an odd run the last backslash escapes the character at p and must stay with it; in an even
  // run the backslashes escape each other.
  if (backslashes % 2 == 1) --p;
  return p;
}

}  // namespace

// Moves p back to the nearest '&' before it when the first ';' after that '&' is at or beyond p,
// looking 33 characters each way: "ab&amp;c" with p = 4 gives 2. An '&' at start leaves p alone,
// as the piece would be empty.
std::size_t avoid_entity_split(std::u32string_view chars, std::size_t n, std::size_t start,
                               std::size_t p) {
  if (p > n || start >= p) return p;
  const std::size_t low = std::max(start, p >= 33 ? p - 33 : 0);
  std::size_t e = kNone;
  for (std::size_t i = p; i > low; --i) {
    if (chars[i - 1] == '&') {
      e = i - 1;
      break;
    }
  }
  if (e == kNone) return p;
  const std::size_t m = first_of(chars, e, std::min(n, p + 33), ';');
  if (m != kNone && m >= p && e > start) return e;
  return p;
}

// Returns the index of the closing '>', passing over quoted values, or nothing if the tag or a
// quote is still open where the range ends. limit is a position, not a length, and counts only
// when bounded is set.
std::optional<std::size_t> find_tag_end(std::u32string_view chars, std::size_t n, std::size_t a,
                                        bool bounded, std::size_t limit) {
  const std::size_t end = std::min(chars.size(), (bounded && n >= limit) ? limit : n);
  for (std::size_t i = a + 1; i < end; ++i) {
    const char32_t c = chars[i];
    if (c == '>') return i;
    if (c == '"' || c == '\'') {
      const std::size_t close = first_of(chars, i + 1, end, c);
      if (close == kNone) return std::nullopt;
      i = close;
    }
  }
  return std::nullopt;
}

std::vector<CharRange> chunk_source_text(std::u32string_view chars, std::size_t limit,
                                         BodyFormat format) {
  limit = std::max<std::size_t>(limit, 1);
  const std::size_t n = chars.size();
  std::vector<CharRange> chunks;
  std::size_t s = 0;
  while (n - s > limit) {
    const std::size_t candidate = window_cut(chars, s, limit);
    std::size_t cut = candidate;
    if (format == BodyFormat::Html) cut = adjust_html(chars, n, s, limit, candidate);
    if (format == BodyFormat::Markdown) cut = adjust_markdown(chars, n, s, candidate);
    // An adjuster can return s, as when a link opens the piece. The candidate is beyond s, so the
    // loop moves on and the pieces leave no gaps.
    if (cut <= s) cut = candidate;
    chunks.push_back({s, cut});
    s = cut;
  }
  if (s < n) chunks.push_back({s, n});
  return chunks;
}

// The ends ascend, as the binary searches in fit_converted_piece need, and the last is the end of
// the text, even when that is empty. HTML ends avoid the inside of tags and entities: "a<b>c"
// gives 0, 1, 4, 5.
std::vector<std::size_t> split_break_positions(std::u32string_view chars, BodyFormat format) {
  const std::size_t n = chars.size();
  std::vector<std::size_t> positions;
  if (format == BodyFormat::Markdown) {
    for (std::size_t i = 1; i < n; ++i) {
      if (is_white_space(chars[i - 1])) positions.push_back(i);
    }
  } else if (format == BodyFormat::Html) {
    std::size_t i = 0;
    while (i < n) {
      positions.push_back(i);
      if (chars[i] == '<') {
        const auto end = find_tag_end(chars, n, i, false, 0);
        if (!end) break;
        i = *end + 1;
        continue;
      }
      if (chars[i] == '&') {
        std::size_t j = i + 1;
        const std::size_t stop = std::min(n, i + 33);
        while (j < stop && chars[j] != ';' && !is_white_space(chars[j])) ++j;
        if (j < stop && chars[j] == ';') {
          i = j + 1;
          continue;
        }
      }
      ++i;
    }
  } else {
    positions.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) positions.push_back(i);
  }
  if (positions.empty() || positions.back() != n) positions.push_back(n);
  return positions;
}

namespace {

// The candidate ends of one search: either the given break positions after `start` or every
// character position after it.
struct Candidates {
  std::span<const std::size_t> list;  // used unless `every`
  bool every = false;
  std::size_t start = 0, length = 0;

  std::size_t size() const { return every ? length - start : list.size(); }
  std::size_t at(std::size_t i) const { return every ? start + 1 + i : list[i]; }
  // Index of the last candidate not beyond `bound`, or kNone.
  std::size_t last_not_beyond(std::size_t bound) const {
    // With start 10, bound 14 and length 20 this gives 3, and at(3) is 14. If length equals start,
    // the subtraction wraps around to kNone.
    if (every) return bound <= start ? kNone : std::min(bound, length) - start - 1;
    const auto it = std::upper_bound(list.begin(), list.end(), bound);
    return it == list.begin() ? kNone : static_cast<std::size_t>(it - list.begin()) - 1;
  }
};

// Takes it that once a candidate fails, longer ones fail too. If none fits, the first comes back
// with its over-long text, which the caller tests for. The length returned counts source
// characters.
FittedPiece search(const IndexedText& source, std::size_t start, std::size_t limit,
                   const PieceConverter& converter, const Candidates& candidates) {
  const std::size_t count = candidates.size();
  const auto convert = [&](std::size_t index) {
    const std::string_view piece = source.slice(start, candidates.at(index));
    std::optional<std::string> converted = converter ? converter(piece) : std::nullopt;
    return converted ? std::move(*converted) : std::string(piece);
  };
  if (count == 0) {
    std::optional<std::string> converted = converter ? converter({}) : std::nullopt;
    return {converted ? std::move(*converted) : std::string(), 0};
  }
  std::size_t best = kNone;
  std::string best_text;
  const auto probe = [&](std::size_t index) {
    std::string text = convert(index);
    if (utf8::count(text) > limit) return false;
    best = index;
    best_text = std::move(text);
    return true;
  };
  // Galloping: grow the probed length until a probe does not fit.
  std::size_t step = limit < 2 ? 1 : limit;
  std::size_t low = kNone, high = count;  // last fitting, first failing
  // Conversion may shorten text, so pieces longer than limit are tried too: with limit 100 the
  // probes end near 100, 200 and 400 after start.
  std::size_t index = candidates.last_not_beyond(start + step);
  if (index == kNone) index = 0;
  while (true) {
    if (!probe(index)) {
      high = index;
      break;
    }
    low = index;
    if (index + 1 >= count) break;
    step *= 2;
    std::size_t next = candidates.last_not_beyond(start + step);
    if (next == kNone || next <= index) next = index + 1;
    index = next;
  }
  // Bisection between the last fit and the first failure.
  for (std::size_t from = 0; (from = low == kNone ? 0 : low + 1) < high;) {
    // The open range runs from low + 1 up to high. If the last candidate fitted, high is still
    // count and the range is empty.
    const std::size_t mid = from + (high - from) / 2;
    if (probe(mid)) {
      low = mid;
    } else {
      high = mid;
    }
  }
  if (best == kNone) return {convert(0), candidates.at(0) - start};
  return {std::move(best_text), candidates.at(best) - start};
}

}  // namespace

FittedPiece fit_converted_piece(const IndexedText& source, std::size_t start, std::size_t limit,
                                const PieceConverter& converter,
                                std::span<const std::size_t> break_positions) {
  const std::size_t n = source.size();
  start = std::min(start, n);
  const auto first = std::upper_bound(break_positions.begin(), break_positions.end(), start);
  Candidates listed{
      break_positions.subspan(static_cast<std::size_t>(first - break_positions.begin())), false,
      start, n};
  // Positions beyond the text cannot be sliced.
  while (!listed.list.empty() && listed.list.back() > n)
    listed.list = listed.list.first(listed.list.size() - 1);
  FittedPiece answer = search(source, start, limit, converter, listed);
  // Text over the limit means no listed end fitted. The second search may cut anywhere, and
  // returns a single character even if its text is too long, so a caller before the end still
  // advances.
  if (utf8::count(answer.text) > limit) {
    answer = search(source, start, limit, converter, Candidates{{}, true, start, n});
  }
  return answer;
}

// Goes back over at most three continuation bytes to find where the last UTF-8 character starts.
// If decoding from there stops short of the end, just one byte is dropped.
void step_back_one_char(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && text.size() - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  std::size_t pos = i;
  utf8::decode_next(text, pos);
  text.resize(pos == text.size() ? i : text.size() - 1);
}

}  // namespace tidewing
