// The settings record of `tidewing serve`. The command line moves it from the parser into the
// Serve mode untouched; the program entry writes the three fields below before the server
// starts, and the log set-up reads `log_format`. The server's own settings join this record
// when the server is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tidewing::app {

struct ServeArgs {
  // Fixed by the option parser of `serve`; the program entry copies the global options in.
  std::int64_t storage_prune_days = 30;
  std::uint64_t storage_uid_length = 8;
  std::optional<std::string> emojis;
  std::string log_format = "text";
};

}  // namespace tidewing::app
