// The emoji shortcode table (generated source beside this header).
#pragma once

#include <cstddef>
#include <string_view>

namespace tidewing::generated {

struct EmojiShortcode {
  std::string_view name;   // lower case, without colons
  std::string_view emoji;  // UTF-8
};

// Sorted by name in byte order.
extern const EmojiShortcode kEmojiShortcodes[];
extern const std::size_t kEmojiShortcodeCount;

}  // namespace tidewing::generated
