// The HTML5 named character reference table (generated source beside this header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidewing::generated {

// Every entry's name followed by its value. Entries hold offsets into it rather than
// pointers, so the table needs no relocation when the program is loaded.
extern const char kNamedReferenceText[];

struct NamedReference {
  std::uint32_t offset;  // of the name in kNamedReferenceText; the value follows it
  std::uint8_t name_size;
  std::uint8_t value_size;

  // Without the leading '&'; ends with ';' except for legacy forms.
  std::string_view name() const { return {kNamedReferenceText + offset, name_size}; }
  // UTF-8.
  std::string_view value() const { return {kNamedReferenceText + offset + name_size, value_size}; }
};

// Sorted by name in byte order.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

}  // namespace tidewing::generated
