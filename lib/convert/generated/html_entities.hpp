// The HTML5 named character reference table (generated source beside this header).
#pragma once

#include <cstddef>
#include <string_view>

namespace tidewing::generated {

struct NamedReference {
  std::string_view name;   // without the leading '&'; ends with ';' except for legacy forms
  std::string_view value;  // UTF-8
};

// Sorted by name in byte order.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

}  // namespace tidewing::generated
