#include "tool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/paths.hpp"

namespace tidewing::test {

namespace {
std::string write_temp(std::string_view content) {
  char path[] = "/tmp/tidewing_convert_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}
}  // namespace

std::optional<std::string> run_tool(const std::string& command, std::string_view input) {
  const std::string in = write_temp(input);
  if (in.empty()) return std::nullopt;
  FILE* pipe = popen((command + " < " + in).c_str(), "r");
  if (!pipe) {
    std::remove(in.c_str());
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  std::remove(in.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> run_python(std::string_view program, std::string_view input) {
  const std::string script = write_temp(program);
  if (script.empty()) return std::nullopt;
  auto out = run_tool(std::string(kPython) + " " + script, input);
  std::remove(script.c_str());
  return out;
}

}  // namespace tidewing::test
