// Runs a small Python program under the Debian interpreter with the given standard input and
// returns what it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {

inline std::string temp_dir() {
  std::string pattern = "/tmp/tidewing-http-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Empty optional when the interpreter or the module is missing (the caller skips, or fails
// under CI); otherwise the program's standard output.
inline std::optional<std::string> run_python(const std::string& program, const std::string& input,
                                             const std::string& module) {
  const std::string probe = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) return std::nullopt;
  const std::string dir = temp_dir();
  write_file(dir + "/check.py", program);
  write_file(dir + "/input", input);
  const std::string cmd = std::string(kPython) + " " + dir + "/check.py < " + dir + "/input > " +
                          dir + "/output 2> " + dir + "/errors";
  const int rc = std::system(cmd.c_str());
  std::string out = read_file(dir + "/output");
  EXPECT_EQ(rc, 0) << read_file(dir + "/errors");
  std::system(("rm -rf " + dir).c_str());
  return out;
}

}  // namespace tidewing::test
