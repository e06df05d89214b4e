// Running the independent reference programs (Python's modules, the cmark-gfm command) that
// the conversion checks compare with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewing::test {

// Runs `command` through the shell with `input` on its standard input; the standard output,
// or nothing when the command could not run or exited non-zero.
std::optional<std::string> run_tool(const std::string& command, std::string_view input);

// Runs a Python program (given as source text) under Debian's interpreter.
std::optional<std::string> run_python(std::string_view program, std::string_view input);

}  // namespace tidewing::test
