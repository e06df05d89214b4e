// Runs the tidewing program as a child process with a given environment and captures its
// exit code, standard output and standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tidewing::test {

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

enum class StdoutKind { Pipe, ClosedPipe, DevFull };

// `env` is the whole environment of the child (PATH is added).
ProgramRun run_tidewing(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        StdoutKind stdout_kind = StdoutKind::Pipe);

}  // namespace tidewing::test
