#pragma once

#include <string_view>

namespace tidewing::app {

// "tidewing 0.2.5": the program's name and version as --version prints them.
std::string_view version_text();

}  // namespace tidewing::app
