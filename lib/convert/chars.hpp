// Character-level helpers shared by the converters: the Unicode White_Space property, trimming
// by it, and texts viewed as sequences of scalar values for the splitters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing {

// Unicode's White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Tab, line feed, vertical tab, form feed, carriage return and space.
constexpr bool is_ascii_white_space(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Trimming by White_Space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// The text as scalar values (malformed bytes become U+FFFD) and back.
std::u32string to_chars(std::string_view text);
std::string from_chars(std::u32string_view chars);

// A UTF-8 text with the byte offset of every character plus the end offset, so that character
// ranges can be sliced without rescanning.
class IndexedText {
 public:
  explicit IndexedText(std::string_view text);
  std::string_view text() const { return text_; }
  std::size_t size() const { return offsets_.size() - 1; }  // in characters
  // Characters [start, end).
  std::string_view slice(std::size_t start, std::size_t end) const {
    return text_.substr(offsets_[start], offsets_[end] - offsets_[start]);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> offsets_;
};

// Every character position of a text, with the end offset: the index of the text above.
std::vector<std::size_t> index_chars(std::string_view text);

}  // namespace tidewing
