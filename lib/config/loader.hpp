// The configuration loader: a location (local file, http(s) URL or text in memory) becomes
// targets, following includes while the include budget lasts. Files and requests go through
// the caller's Platform; every problem becomes a message, a log line or a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "config/model.hpp"
#include "core/asset.hpp"
#include "core/target.hpp"
#include "http/platform.hpp"

namespace tidewing::config {

// At most this many bytes are read from a file or an HTTP response.
inline constexpr std::uint64_t kMaxConfigBytes = 131072;
inline constexpr std::string_view kConfigUserAgent = "Tidewing";

struct FileSource {
  std::string path;  // absolute
};
struct HttpSource {
  std::string url;  // schema, host, optional port and path; never a query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool verify = true;
};
struct MemorySource {
  std::string text;
};

// The source kinds in their fixed order: File 0, Http 1, Memory 2.
struct ConfigSource {
  std::variant<FileSource, HttpSource, MemorySource> kind;
  ConfigFormat format = ConfigFormat::Unknown;
};

// One item of a loaded configuration: a ready target, or an entry whose URL still holds
// template tokens and becomes a target when a notification is sent.
using ConfigItem = std::variant<Target, tidewing::ConfigEntry>;

struct LoadedConfig {
  std::vector<ConfigItem> targets;
  // The URL text of each ready Target among `targets`, in their order (for listings).
  std::vector<std::string> target_urls;
  std::vector<AssetSetting> asset_settings;  // at most one per key
  // Whether each of `asset_settings` came from a local file (parallel to it).
  std::vector<SettingsTrust> asset_trust;
  std::vector<std::string> messages;
};

struct LoadContext {
  PlatformHandle platform;
  LoaderSettings settings;
};

Result<ConfigSource> config_source_from_text(std::string_view text,
                                             ConfigFormat format = ConfigFormat::Unknown);
Result<ConfigSource> config_source_from_url(std::string_view text,
                                            ConfigFormat format = ConfigFormat::Unknown);

// Loads one source and its includes into `output`; never fails.
Task<void> load_config(const LoadContext& context, const ConfigSource& source, std::int32_t budget,
                       LoadedConfig& output);
Task<LoadedConfig> load_config_source(ConfigSource source, PlatformHandle platform,
                                      LoaderSettings settings);
Task<Result<LoadedConfig>> load_config_text(std::string text, PlatformHandle platform,
                                            LoaderSettings settings,
                                            ConfigFormat format = ConfigFormat::Unknown);

// When a described asset key is set, every target gets its own copy of the settings.
void propagate_asset_settings(LoadedConfig& loaded);

// "file://{path}", "memory://" or the log-safe URL.
std::string source_location(const ConfigSource& source);

}  // namespace tidewing::config
