/*
 * Runs shell commands through popen and returns what they print, feeding the input from a
 * temporary file that is removed afterwards. The digest is trimmed command output, so both helpers
 * below end in command_output. If popen fails, the result is simply empty.
 */
#include "shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace tidewing::test {

std::string command_output(const std::string& command, std::string_view input) {
  static std::atomic<int> counter{0};
  // The process id and the counter keep the names of simultaneous calls apart.
  const std::string in = ::testing::TempDir() + "/shell_in_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++);
  std::ofstream(in, std::ios::binary)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string out;
  if (FILE* p = ::popen(("(" + command + ") < " + in).c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::remove(in.c_str());
  return out;
}

std::string command_line(const std::string& command) {
  std::string out = command_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tidewing::test

namespace tidewing::test {

// The credential is placed between single quotes in the shell command, so it must not contain one.
std::string quick_digest(const std::string& credential) {
  return command_line(
      "/usr/bin/python3 -c \"import hashlib,base64,sys;print('pbkdf2_sha256\\$1000\\$salt\\$'+"
      "base64.b64encode(hashlib.pbkdf2_hmac('sha256',sys.argv[1].encode(),b'salt',1000)).decode())"
      "\" '" +
      credential + "'");
}

}  // namespace tidewing::test
