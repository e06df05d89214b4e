// The settings of `tidewing serve`: the 39 options of the `serve` command (each with its
// environment variable), their readers, and the one resolution at start-up that turns the
// texts of ServeArgs into the immutable ServerState, or into the first error message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "cli/serve_args.hpp"
#include "convert/format.hpp"
#include "core/store.hpp"
#include "serve/filters.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tidewing::app::serve {

inline constexpr std::size_t kSettingCount = 39;
// The index of `storage_mode`: its option is the command line's global `--storage-mode`.
inline constexpr std::size_t kStorageModeSetting = 21;
// The salt of hash-mode file names when `--secret-key` is not given.
inline constexpr std::string_view kDefaultSecretKey =
    "k7w#pm2e9zq-la0!vn3tyh6&ro5_jd8x@cb1u$gs4=fi2yqe9m";

struct SettingSpec;
struct ServerState;

// Reads one setting into the state being resolved, or gives the message that ends the
// resolution. It may read settings of earlier steps from the state.
using SettingReader = std::expected<void, std::string> (*)(const SettingSpec& setting,
                                                           const ServeArgs& args,
                                                           ServerState& state);

// Where the command line puts a setting's text: a setting with a default always has one, the
// others may be absent.
using SettingText = std::variant<std::string ServeArgs::*, std::optional<std::string> ServeArgs::*>;

// One setting: its option and variable with their help, the ServeArgs text it is read into,
// and how the resolution reads it.
struct SettingSpec {
  std::string_view field{};
  std::string_view flag{};  // without "--"
  std::string_view env{};
  std::string_view value_name{};
  std::optional<std::string_view> default_text{};
  std::string_view help{};
  SettingText text{};
  // The settings are resolved by increasing step, those of one step in table order; the step
  // decides which error is reported first and which warnings were logged before it.
  int step = 0;
  SettingReader read = nullptr;  // none: read with another setting, or by the command line
  bool secret = false;           // help never shows the variable's value (it never shows any)
};

// The 39 settings in their order.
std::span<const SettingSpec> setting_specs();

// What the parser writes into for `serve`: one text and one option per setting (none for
// `storage_mode`, which is the global option).
struct ServeCapture {
  std::vector<std::string> values = std::vector<std::string>(kSettingCount);
  std::vector<CLI::Option*> options = std::vector<CLI::Option*>(kSettingCount, nullptr);
};

// The value column of a setting's help line: value name, default and variable.
std::string setting_option_text(const SettingSpec& spec);

// Adds the heading "Server settings" and the settings to the `serve` command.
void serve_args_augment(CLI::App& serve, ServeCapture& capture);

// After parsing: each setting from its option, else its environment variable (a variable
// that is set but empty counts, with the empty text), else its default. `storage_mode` is the
// command line's resolved value. Throws the parser's error for a bad `log-format`.
using SettingEnv = std::function<std::optional<std::string>(std::string_view)>;
ServeArgs serve_args_from_matches(const ServeCapture& capture, const SettingEnv& env,
                                  const std::string& storage_mode, bool check_log_format = true);

// The administrator's "user:password" that `serve --healthcheck` sends: only with
// authentication required and a password set. Reads no other setting, so that one it does
// not use cannot make a healthy server look unhealthy.
std::optional<std::string> healthcheck_login(const ServeArgs& args);

// The server's integer reader: trimmed, an optional sign and digits within 64 bits, inside
// the bounds; `name` (the variable) appears in the messages.
std::expected<std::int64_t, std::string> parse_bounded_int(std::string_view name,
                                                           std::string_view text, std::int64_t min,
                                                           std::int64_t max);
// The server's yes/no reader: yes when the trimmed, lower-cased text begins with "+", "1",
// "a", "e", "y" or "t"; absent or empty gives the default.
bool parse_flag(const std::optional<std::string>& text, bool fallback);
bool parse_flag(std::string_view text, bool fallback);
inline bool parse_flag(const std::string& text, bool fallback) {
  return parse_flag(std::string_view(text), fallback);
}
inline bool parse_flag(const char* text, bool fallback) {
  return parse_flag(std::string_view(text), fallback);
}
// The returned-log level of a name: TRACE 5, DEBUG 10, INFO 20, WARNING 30, ERROR 40,
// CRITICAL 50 (trimmed, any case); none when the name is not known.
std::optional<int> parse_log_level(std::string_view name);
// The ids of the service kinds that a service list names (items split at "," and blanks, each
// standing for the leading run of ASCII letters and digits, an unknown schema skipped).
std::set<std::string> details_list(std::string_view text);

enum class StatefulMode : std::uint8_t { Hash = 0, Simple = 1, Disabled = 2 };
enum class EmojiChoice : std::uint8_t { PerUrl, Always, Never };

struct AdminAccount {
  std::string user;
  Secret password;
};

struct PruneSettings {
  std::chrono::seconds interval{86400};
  std::chrono::seconds timeout{28800};
  std::uint64_t storage_age_seconds = 30 * 86400ULL;
  std::uint64_t login_age_seconds = 2592000;
};

struct ServerState {
  std::string config_dir;
  StatefulMode stateful_mode = StatefulMode::Hash;
  Secret secret_key;
  std::uint64_t config_cap_bytes = 0;
  std::optional<BodyFormat> default_format;
  bool auth_required = false;
  std::optional<AdminAccount> admin_account;
  std::string realm;
  std::set<std::string> denied_services;
  UrlRules attach_allow;
  UrlRules attach_reject;
  StoreMode storage_mode = StoreMode::Auto;
  std::optional<std::string> storage_dir;
  int log_level = 20;
  std::uint64_t stream_worker_count = 4;
  std::uint64_t streams_admitted = 12;
  bool stateless_storage = false;
  bool http_redirects = true;
  EmojiChoice emojis = EmojiChoice::PerUrl;
  std::uint64_t worker_count = 4;
  std::uint64_t requests_in_progress = 512;
  std::chrono::seconds worker_timeout{30};
  std::uint64_t storage_uid_length = 8;
  std::optional<PruneSettings> prune;  // none: the clean-up is off
  std::optional<Secret> webhook_url;
  bool stateless_mode = true;
  std::optional<Secret> stateless_urls;
  std::uint32_t recursion_max = 1;
  bool config_lock = false;
  bool admin = true;
  bool allow_templates = true;
  std::uint64_t attach_size_bytes = 0;  // 0: attachments off
  std::uint64_t max_attachments = 6;    // 0: no limit
  std::uint64_t mapping_depth = 5;
};

// Resolves the settings in their fixed order; the first error ends it. Warnings are logged
// under `tidewing::serve::settings`.
std::expected<ServerState, std::string> resolve_settings(const ServeArgs& args);

}  // namespace tidewing::app::serve
