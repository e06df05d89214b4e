/*
 * Reads short texts into booleans, numbers and trimmed or lower-cased text. Apart from
 * is_port_number, the number readers first trim through trim_text, whose two halves classify one
 * character at a time with unicode_space_at. The integer readers then take one digit at a time and
 * test for overflow before each step, so the arithmetic itself stays in range. Lower-casing
 * decodes UTF-8, maps each non-ASCII character through one shared locale and encodes it again.
 * Trimmed views point into the caller's text and live no longer than it does.
 */
#include "base/parse.hpp"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <limits>

#include "base/utf8.hpp"

namespace tidewing {

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `pos` must be below text.size(), as the byte is read unchecked. On false, `len` may be 1 inside
// a longer character, so it is a character's width for certain only when the result is true.
bool unicode_space_at(std::string_view text, std::size_t pos, std::size_t* len) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    if (len) *len = 1;
    return is_unicode_space(b);
  }
  // Every non-ASCII space starts with one of these lead bytes; skip decoding otherwise.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) {
    if (len) *len = 1;
    return false;
  }
  std::size_t next = pos;
  const char32_t c = utf8::decode_next(text, next);
  if (len) *len = next - pos;
  return is_unicode_space(c);
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0, len = 0;
  while (pos < text.size() && unicode_space_at(text, pos, &len)) pos += len;
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk back to the start of each character and test it.
  std::size_t end = text.size();
  // For "a" C2 A0 (an "a" and U+00A0), end is 3, start steps back from 2 to 1, the decoded length
  // is 2 and 1 + 2 equals 3, so end becomes 1. The next round meets "a" and stops. The walk back
  // covers at most four bytes, the longest UTF-8 character.
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t len = 0;
    // The length must reach exactly to `end`. For a blank followed by a stray 0x80, start lands on
    // the blank but 0 + 1 is not 2, so the stray byte and the blank before it both stay.
    if (!unicode_space_at(text, start, &len) || start + len != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_text(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

locale_t utf8_locale() {
  // The static is initialised once even when threads race here. The locale is never freed, and a
  // null from a failed newlocale is kept, so the caller must test for it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t unicode_lower_char(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(utf8::ascii_lower(static_cast<char>(c)));
  // The locale loads on the first non-ASCII character: an ASCII text never needs it.
  const locale_t loc = utf8_locale();
  // Without the locale, non-ASCII characters come back unchanged while ASCII lower-casing still
  // works.
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(utf8::ascii_lower(static_cast<char>(b)));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    // The decoder's replacement value can stand for a malformed sequence or for a genuine U+FFFD
    // in the text. Comparing the source bytes tells them apart, so malformed bytes are copied as
    // they were.
    if (c == utf8::kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      out.append(text.substr(start, pos - start));
      continue;
    }
    utf8::append(out, unicode_lower_char(c));
  }
  return out;
}

bool text_to_bool(std::string_view text, bool fallback) {
  // Only the first two characters matter. Lower-casing can only bring a non-ASCII character
  // into the ASCII word list through U+0130 (which lower-cases to "i" and a combining dot) and
  // the Kelvin sign (to "k"); every other non-ASCII character stays non-ASCII and so can only
  // give the fallback.
  char32_t chars[2] = {0, 0};
  std::size_t n = 0, pos = 0;
  while (n < 2 && pos < text.size()) {
    char32_t c = utf8::decode_next(text, pos);
    if (c == 0x130) {
      // U+0130 fills two slots, or only the last one if a character is already there: "d" and
      // U+0130 read as "di", which gives false. On its own it fills both with a non-ASCII second,
      // which gives the fallback.
      chars[n++] = 'i';
      if (n < 2) chars[n++] = 0x307;
      continue;
    }
    if (c == 0x212A) c = 'k';
    if (c < 0x80) c = static_cast<char32_t>(utf8::ascii_lower(static_cast<char>(c)));
    chars[n++] = c;
  }
  // The single-character words count only when they are the whole text: "1" is true, but "10"
  // falls through to the two-letter lists and gives the fallback.
  if (n == 1) {
    switch (chars[0]) {
      case '0':
      case 'f':
      case 'n':
        return false;
      case '1':
      case 't':
      case 'y':
        return true;
      default:
        return fallback;
    }
  }
  if (n == 2 && chars[0] < 0x80 && chars[1] < 0x80) {
    const char two[3] = {static_cast<char>(chars[0]), static_cast<char>(chars[1]), 0};
    const std::string_view w(two, 2);
    for (std::string_view f : {"de", "di", "ne", "no", "of", "fa"})
      if (w == f) return false;
    for (std::string_view t : {"en", "al", "ye", "on", "tr"})
      if (w == t) return true;
  }
  return fallback;
}

std::optional<std::int64_t> text_to_int(std::string_view text) {
  std::string_view t = trim_text(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN reads too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The division truncates toward zero, so this is exactly the test that value * 10 - d stays at
    // or above kMin. With value -922337203685477580, the digit 8 passes and gives kMin, while for
    // 9 the bound is -922337203685477579 and the text is refused.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus sign is refused
    // before the negation could overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

bool is_port_number(std::string_view text) {
  // Five digits at most keep the value under 100000, so it cannot overflow. Leading zeros count
  // toward the length: "00080" is a port, "000080" is not.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::optional<double> text_to_float(std::string_view text) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  const std::string t(trim_text(text));
  if (t.empty()) return std::nullopt;
  // strtod reads hexadecimal floats and "inf"/"nan" too; keep to decimal numbers.
  for (char c : t) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // The whole text must be consumed: for "1e" strtod stops after the "1", so nothing is returned.
  // "1e999" overflows to infinity and is refused by the second test.
  if (end != t.c_str() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

// Shared by the three unsigned readers. `max` must be at least 9, or max - d would wrap around.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  std::string_view t = trim_text(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = std::uint64_t(c - '0');
    // With max 65535 and value 6553, the digit 5 passes since 65530 / 10 is 6553; the digit 6
    // fails since 65529 / 10 is 6552.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::uint16_t> text_to_u16(std::string_view text) {
  const auto v = unsigned_decimal(text, 0xFFFF);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> text_to_u32(std::string_view text) {
  const auto v = unsigned_decimal(text, 0xFFFFFFFFull);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> text_to_u64(std::string_view text) {
  return unsigned_decimal(text, ~std::uint64_t{0});
}

}  // namespace tidewing
