// The blank trimming that the program entry uses when it repeats a storage option value.
#pragma once

#include <string_view>

namespace tidewing::app {

// The text without the blanks (ASCII white space) around it.
std::string_view trim_blanks(std::string_view text);

}  // namespace tidewing::app
