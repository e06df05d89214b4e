/*
 * Answers from paths fixed at compile time and from environment variables that are read again on
 * each call.
 */
#include "support/paths.hpp"

#include <cstdlib>

namespace tidewing::test {

std::string source_dir() { return TIDEWING_SOURCE_DIR; }
std::string binary_dir() { return TIDEWING_BINARY_DIR; }

std::string tidewing_bin() {
  if (const char* bin = std::getenv("TIDEWING_BIN")) return bin;
  return std::string(TIDEWING_BINARY_DIR) + "/app/tidewing";
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // The comparison is exact: unset, empty, "false" and "0" mean no CI, while "False" counts as CI.
  return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

}  // namespace tidewing::test
