/*
 * Converts between raw bytes and their "%XX" form. Decoding makes one pass into a byte string and
 * looks at UTF-8 only afterwards, because one character may be spread over several escapes.
 * Encoding tests each byte against a table built at compile time plus the caller's extra
 * characters, and percent_encode is a thin wrapper over the appending version.
 */
#include "base/percent.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace tidewing {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied. Decoded bytes are not
    // scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  if (utf8::is_valid(bytes)) return bytes;
  return utf8::decode_lossy(bytes);
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  // The plus signs go first; after decoding, a "+" that came from "%2B" would wrongly turn into a
  // space.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percent_decode(plus);
}

void percent_encode_into(std::string& out, std::string_view bytes, std::string_view safe,
                         bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr auto kUnreserved = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '.' || c == '-' || c == '~';
    return t;
  }();
  std::array<bool, 128> extra{};
  // Non-ASCII bytes in `safe` are ignored, so bytes from 0x80 up are escaped whatever the caller
  // passes.
  for (const char ch : safe)
    if (static_cast<unsigned char>(ch) < 0x80) extra[static_cast<unsigned char>(ch)] = true;
  out.reserve(out.size() + bytes.size());
  // Runs of kept bytes are appended at once.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // A kept byte only lengthens the current run, which starts at `run`. A space listed in `safe`
    // is kept here and never reaches the "+" case.
    if (kUnreserved[c] || (c < 0x80 && extra[c])) continue;
    out.append(bytes.substr(run, i - run));
    run = i + 1;
    if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      const char escape[] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  out.append(bytes.substr(run));
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  percent_encode_into(out, text, safe, false);
  return out;
}

}  // namespace tidewing
