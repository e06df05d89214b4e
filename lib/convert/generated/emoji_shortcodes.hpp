// The emoji shortcode table (generated source beside this header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidewing::generated {

// Every entry's name followed by its emoji. Entries hold offsets into it rather than
// pointers, so the table needs no relocation when the program is loaded.
extern const char kEmojiShortcodeText[];

struct EmojiShortcode {
  std::uint32_t offset;  // of the name in kEmojiShortcodeText; the emoji follows it
  std::uint8_t name_size;
  std::uint8_t emoji_size;

  // Lower case, without colons.
  std::string_view name() const { return {kEmojiShortcodeText + offset, name_size}; }
  // UTF-8.
  std::string_view emoji() const { return {kEmojiShortcodeText + offset + name_size, emoji_size}; }
};

// Sorted by name in byte order.
extern const EmojiShortcode kEmojiShortcodes[];
extern const std::size_t kEmojiShortcodeCount;

}  // namespace tidewing::generated
