// The library's version: the project version of the top-level CMake file.
#pragma once

#include <string_view>

namespace tidewing {

inline constexpr std::string_view kTidewingVersion = TIDEWING_VERSION;

}  // namespace tidewing
