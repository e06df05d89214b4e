// Where the tests find the source tree, the build tree and the tidewing program.
#pragma once

#include <string>

namespace tidewing::test {

std::string source_dir();
std::string binary_dir();
std::string tidewing_bin();
// The Debian interpreter whose modules (h11, yaml, markdown-it ...) the checks import.
inline constexpr const char* kPython = "/usr/bin/python3";
// True under CI, where a missing peer is a failure rather than a skip.
bool under_ci();

}  // namespace tidewing::test
