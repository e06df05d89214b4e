/*
 * Replaces HTML character references in a text with the characters they stand for.
 * decode_html_entities_into() copies everything up to an ampersand and passes the rest to the
 * numeric or the named decoder, which appends its result and returns the bytes it used. A count of
 * 0 means that no reference was found, and the ampersand is kept as written. Decoded output is not
 * scanned again, so an ampersand that comes out of a reference starts no new one.
 */
#include "convert/entities.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "convert/generated/html_entities.hpp"

namespace tidewing {

namespace {

// Limits the letters and digits read after an ampersand, and so the number of lookups
// decode_named() makes.
constexpr std::size_t kLongestName = 32;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Windows-1252 readings of 0x80..0x9F; 0 where HTML keeps the code point.
constexpr char16_t kC1Remap[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes a numeric reference whose '#' is at `pos`; returns the bytes consumed from `pos`,
// or 0 when there are no digits.
std::size_t decode_numeric(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t i = pos + 1;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_start = i;
  unsigned long long code = 0;
  constexpr unsigned long long kCap = 0x110000;  // anything beyond is replaced anyway
  for (; i < text.size(); ++i) {
    const int d =
        hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    // Capping after each digit keeps the value from overflowing however many digits follow, and
    // numeric_reference_char() still sees it as out of range.
    code = std::min(kCap, code * (hex ? 16 : 10) + static_cast<unsigned>(d));
  }
  if (i == digits_start) return 0;
  // The semicolon is optional: "&#65" and "&#65;" both give "A".
  if (i < text.size() && text[i] == ';') ++i;
  utf8::append(out, numeric_reference_char(code));
  return i - pos;
}

// Decodes a named reference whose first letter is at `pos`; returns the bytes consumed.
std::size_t decode_named(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t run = 0;
  while (run < kLongestName && pos + run < text.size() && is_ascii_alnum(text[pos + run])) ++run;
  if (run == 0) return 0;
  if (pos + run < text.size() && text[pos + run] == ';') {
    // The name is looked up together with its semicolon, hence run + 1.
    if (const auto value = named_reference(text.substr(pos, run + 1))) {
      out += *value;
      return run + 1;
    }
  }
  // Tries ever shorter prefixes, so the longest known name wins. If "not" is listed but "notit"
  // and "noti" are not, 3 bytes are used and "it" stays as text.
  for (std::size_t len = run; len > 0; --len) {
    if (const auto value = named_reference(text.substr(pos, len))) {
      out += *value;
      return len;
    }
  }
  return 0;
}

}  // namespace

char32_t numeric_reference_char(unsigned long long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return utf8::kReplacement;
  // 0x80 becomes U+20AC, while 0x81 has a 0 entry and keeps its code point.
  if (code >= 0x80 && code <= 0x9F && kC1Remap[code - 0x80] != 0) return kC1Remap[code - 0x80];
  return static_cast<char32_t>(code);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  const auto* begin = generated::kNamedReferences;
  const auto* end = begin + generated::kNamedReferenceCount;
  // The binary search needs the table sorted by name in byte order; an entry out of place could be
  // missed.
  const auto* it = std::lower_bound(
      begin, end, name,
      [](const generated::NamedReference& r, std::string_view n) { return r.name() < n; });
  if (it == end || it->name() != name) return std::nullopt;
  return it->value();
}

void decode_html_entities_into(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    std::size_t used = 0;
    if (amp + 1 < text.size()) {
      used = text[amp + 1] == '#' ? decode_numeric(text, amp + 1, out)
                                  : decode_named(text, amp + 1, out);
    }
    if (used == 0) {
      out.push_back('&');
      pos = amp + 1;
    } else {
      pos = amp + 1 + used;
    }
  }
  out.append(text.substr(pos));
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_html_entities_into(out, text);
  return out;
}

}  // namespace tidewing
