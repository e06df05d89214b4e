// The command-line grammar of `tidewing`: legacy option rewriting, the command tree, the value
// checks and the resolution of the parsed words into the mode that the program entry runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/opts.hpp"

namespace tidewing::app {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

struct ParsedCli {
  CliMode mode;
  Opts opts;
};

// The parser ended the run itself: help or version (code 0, text for standard output) or a
// usage error (code 2, text for standard error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<ParsedCli, CliExit>;

// One of the five legacy multi-letter words becomes its long option; every other word passes.
std::string rewrite_legacy_option(std::string word);

// `args` are the process arguments, the program path first.
ParseOutcome parse_cli(std::vector<std::string> args, const EnvLookup& env);

// The after-help texts of the top-level command and of `serve`.
std::string top_level_after_help();
std::string serve_after_help();

}  // namespace tidewing::app
