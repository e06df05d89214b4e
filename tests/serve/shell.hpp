// Runs a shell command for a test (python3 cross-checks, gzip writers) and returns its
// standard output; `input` is given on its standard input.
#pragma once

#include <string>
#include <string_view>

namespace tidewing::test {

std::string command_output(const std::string& command, std::string_view input = {});
// The same without the line feeds at its end.
std::string command_line(const std::string& command);
// A pbkdf2_sha256 digest with a low count (made by Python), so that a verification is cheap.
std::string quick_digest(const std::string& credential);

}  // namespace tidewing::test
