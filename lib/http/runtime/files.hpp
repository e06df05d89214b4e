// The blocking half of file_operation and of run_command's input files. These functions run on
// the runtime's pool for blocking work, never on an event-loop thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/env.hpp"
#include "http/platform.hpp"

namespace tidewing::runtime {

// (temporary directory, temporary file path) for an atomic replace of `target`.
std::pair<std::string, std::string> temp_file_paths(std::string_view target, const Env& env);

Result<FileOutcome> file_operation_blocking(const FileOp& op, const Env& env);

// Creates `dir` and its missing parents (0700 each when owner_only, else 0777 less the mask).
// The icon directory (a directory named "tidewing" directly in the temporary directory) is
// always made private: created 0700, refused when it is a link or belongs to another user.
// Returns the system error text on failure.
std::expected<void, std::string> create_dirs(const std::string& dir, bool owner_only);

}  // namespace tidewing::runtime
