/*
 * Trims UTF-8 text by Unicode white space and converts it to scalar values, back to bytes, or to
 * character offsets. The trimming functions return views into the caller's text, which must
 * outlive them, while the conversions return containers of their own. Each forward loop relies on
 * utf8::decode_next moving the position it is given past one character.
 */
#include "convert/chars.hpp"

#include "base/utf8.hpp"

namespace tidewing {

namespace {
// Byte length of the White_Space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const unsigned char last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  std::size_t start = end - 1;
  // Steps back over continuation bytes, to at most four bytes in all, the longest UTF-8 sequence.
  // For U+3000, stored as E3 80 80, start moves from end - 1 to end - 3.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  const char32_t c = utf8::decode_next(text, pos);
  // Unless decoding stops exactly at end, the last bytes are not one whole character and nothing
  // is trimmed.
  return (pos == end && is_white_space(c)) ? end - start : 0;
}
}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(utf8::decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (const std::size_t n = white_space_before(text, end)) end -= n;
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8::decode_next(text, pos));
  return out;
}

std::string from_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) utf8::append(out, c);
  return out;
}

std::vector<std::size_t> index_chars(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    utf8::decode_next(text, pos);
  }
  // Even an empty text gets this one offset, so that IndexedText::size() yields 0 instead of
  // wrapping.
  offsets.push_back(text.size());
  return offsets;
}

IndexedText::IndexedText(std::string_view text) : text_(text), offsets_(index_chars(text)) {}

}  // namespace tidewing
