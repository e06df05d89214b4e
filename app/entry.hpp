// The body of the tidewing executable: parse, refuse bad storage options, set up logging and
// run the one command of the mode.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace tidewing::app {

// `args` are the process arguments, the program path first; returns the exit code.
int run_main(std::vector<std::string> args, const EnvLookup& env);

// The checks of the storage options made before anything runs: the message for stderr
// ("error: ...\n") and exit code 2, or none.
std::optional<std::string> refuse_storage_options(const Opts& opts);

}  // namespace tidewing::app
