// The option record and the resolved command of one `tidewing` run. parse_cli fills both once,
// at start-up; every command reads its settings from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/serve_args.hpp"
#include "convert/format.hpp"
#include "core/notify_type.hpp"

namespace tidewing::app {

inline constexpr const char* kDefaultStoragePath = "~/.local/share/tidewing/cache";
inline constexpr const char* kDefaultBind = "127.0.0.1:8000";

// The 22 global options, in declaration order.
struct Opts {
  std::optional<std::string> body;
  std::optional<std::string> title;
  NotifyType notification_type = NotifyType::Info;
  std::optional<BodyFormat> input_format;
  std::vector<std::string> attach;
  std::vector<std::string> config;
  std::vector<std::string> tag;
  std::vector<std::string> template_var;
  std::uint32_t recursion_depth = 1;
  bool interpret_escapes = false;
  std::string theme = "default";
  bool interpret_emojis = false;
  bool dry_run = false;
  bool disable_async = false;
  std::string storage_path = kDefaultStoragePath;
  std::int64_t storage_prune_days = 30;
  std::uint64_t storage_uid_length = 8;
  std::string storage_mode = "auto";
  bool details = false;
  bool json = false;
  std::string bind = kDefaultBind;
  std::uint8_t verbose = 0;
};

namespace mode {
struct Notify {
  std::vector<std::string> urls;
};
struct Services {};
struct Check {
  std::vector<std::string> urls;
};
struct Serve {
  ServeArgs args;
};
// The settings of `serve` come along: the check reads those of the administrator's login.
struct Healthcheck {
  ServeArgs args;
};
struct Storage {
  std::vector<std::string> words;
};
}  // namespace mode

using CliMode = std::variant<mode::Notify, mode::Services, mode::Check, mode::Serve,
                             mode::Healthcheck, mode::Storage>;

}  // namespace tidewing::app
