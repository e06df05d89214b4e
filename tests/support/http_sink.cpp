/*
 * Hands one log path to a Python child and reads the same file back: the child appends to it, and
 * requests() parses each non-empty line as one JSON value.
 */
#include "support/http_sink.hpp"

#include <fstream>

#include "support/paths.hpp"

namespace tidewing::test {

HttpSink::HttpSink(const nlohmann::json& options) {
  if (!have(kPython)) return;
  // The log exists and is empty before the child starts, so requests() can read it at once.
  clear();
  proc_ = std::make_unique<PortedProcess>(
      std::vector<std::string>{kPython, source_dir() + "/tests/support/http_sink.py",
                               dir_.file("sink.log"), options.dump()},
      dir_.file("sink.out"));
}

std::vector<nlohmann::json> HttpSink::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.file("sink.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

void HttpSink::clear() const { write_file(dir_.file("sink.log"), ""); }

}  // namespace tidewing::test
