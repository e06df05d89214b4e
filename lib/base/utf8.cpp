/*
 * Counts, cuts, checks and cleans UTF-8 text by stepping through it one scalar value at a time.
 * The step is decode_next, which moves the position forward by at least one byte whatever it
 * finds, so each loop over it ends on malformed input too. append does the reverse, and
 * decode_lossy and clean_line feed the result of one into the other. The trimming, case and prefix
 * helpers at the end compare single bytes and decode nothing.
 */
#include "base/utf8.hpp"

#include <algorithm>

namespace tidewing::utf8 {

// The caller must make sure that `pos` is below text.size(): the first byte is read without a
// bounds check, and only the following bytes are checked.
char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form. They end in the last branch, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The lower limits refuse overlong forms: E0 9F BF would give 0x7FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would give 0x110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  // On a bad byte `pos` stops at that byte, not behind it, because it may begin a character of its
  // own: E2 82 41 gives U+FFFD and the next call returns 'A'.
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return kReplacement;
    }
    const unsigned char b = byte(i);
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_next(text, pos);
    // A genuine U+FFFD in the input is three bytes long; a replacement for garbage is not.
    if (cp == kReplacement && pos - start != 3) return false;
    // The length alone does not settle it: a text that ends after F0 9F 98 also yields a
    // replacement three bytes long, so the bytes themselves are compared.
    if (cp == kReplacement && text.substr(start, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string decode_lossy(std::string_view text) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_next(text, pos);
    if (cp == kReplacement)
      append(out, cp);
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      decode_next(text, pos);
    }
    ++n;
  }
  return n;
}

std::size_t byte_offset(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  while (chars > 0 && pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
      ++pos;
    else
      decode_next(text, pos);
    --chars;
  }
  return pos;
}

std::string_view prefix(std::string_view text, std::size_t chars) {
  if (text.size() <= chars) return text;  // no more characters than bytes
  return text.substr(0, byte_offset(text, chars));
}

std::string_view substr(std::string_view text, std::size_t start, std::size_t len) {
  const std::size_t from = byte_offset(text, start);
  const std::string_view rest = text.substr(from);
  // The test for npos spares a walk over the whole rest just to find its end.
  return len == std::string_view::npos ? rest : rest.substr(0, byte_offset(rest, len));
}

std::string clean_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars));
  std::size_t chars = 0, pos = 0;
  while (pos < text.size()) {
    // Tested before decoding, so the dots appear only when at least one more character follows:
    // with a limit of 3, "abc" stays whole and "abcd" becomes "abc...".
    if (chars == max_chars) {
      out += "...";
      return out;
    }
    const char32_t c = decode_next(text, pos);
    if (c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 ||
        c == 0x2028 || c == 0x2029)
      out += ' ';
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      append(out, kReplacement);
    else
      append(out, c);
    ++chars;
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) { return trim_bytes(text, " \t\n\v\f\r"); }

std::string_view trim_ows(std::string_view text) { return trim_bytes(text, " \t"); }

std::string_view trim_bytes(std::string_view text, std::string_view bytes) {
  const auto first = text.find_first_not_of(bytes);
  // Covers an empty text and one made up of trimmed bytes only; substr would throw on npos. Past
  // this point find_last_not_of is sure to find something.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view without_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace tidewing::utf8
