/*
 * Splits tag-length-value data without copying: contents are views into the caller's bytes, and
 * nested elements are read by calling again on a content.
 */
#include "base/der.hpp"

#include <cstddef>

namespace tidewing {

bool der_next(std::string_view& rest, unsigned char& tag, std::string_view& content) {
  if (rest.size() < 2) return false;
  tag = static_cast<unsigned char>(rest[0]);
  const auto first = static_cast<unsigned char>(rest[1]);
  std::size_t header = 2, length = first;
  if (first >= 0x80) {
    const std::size_t count = first - 0x80;
    // 0x82 announces two length bytes; 0x80, the indefinite form, gives a count of 0 and is
    // refused.
    if (count < 1 || count > 4 || rest.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(rest[2 + i]);
    header += count;
  }
  if (length > rest.size() - header) return false;
  content = rest.substr(header, length);
  rest.remove_prefix(header + length);
  return true;
}

bool der_expect(std::string_view& rest, unsigned char tag, std::string_view& content) {
  unsigned char found = 0;
  // On a different tag the element has already been taken off `rest`, so callers cannot try
  // another tag.
  return der_next(rest, found, content) && found == tag;
}

}  // namespace tidewing
