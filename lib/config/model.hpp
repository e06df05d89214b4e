// The records shared by the configuration readers and the loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/asset.hpp"
#include "core/registry.hpp"
#include "http/address.hpp"

namespace tidewing::config {

class TemplateSet;

// The format of a configuration text; Unknown when not given or not detected.
enum class ConfigFormat { Text = 0, Yaml = 1, Unknown = 2 };

// The text trimmed and lower-cased: "text" and "yaml" name a format, anything else Unknown.
ConfigFormat config_format_from_name(std::string_view text);

// One service URL of a document.
struct ConfigEntry {
  std::string url;
  std::vector<std::string> tags;
  std::string position;  // "line {n}" or "YAML entry #{n}, item #{m}"
};

// An asset key and its text or flag value (the core's record).
using tidewing::AssetSetting;

// What a reader yields for one text.
struct ConfigDocument {
  std::vector<ConfigEntry> entries;
  std::vector<std::string> includes;
  std::vector<AssetSetting> asset_settings;  // YAML only
  std::vector<std::string> messages;
  std::shared_ptr<const TemplateSet> templates;  // YAML only; null without declarations
};

// What the caller fixes for a whole load, shared by every nested load.
struct LoaderSettings {
  CustomServices custom_services;
  std::int32_t include_budget = 1;   // include levels still followed
  bool allow_file_includes = false;  // every source kind may include local files
  bool allow_templates = true;       // YAML `template` sections and `${NAME}` are honoured
  ConfigFormat default_format = ConfigFormat::Unknown;  // for load_config_text
  FetchPolicyHandle fetch_policy;  // when set, every http(s) include must pass it
};

// Replaces the setting of the same key (the new one goes to the end).
void put_asset_setting(std::vector<AssetSetting>& settings, AssetSetting setting);

// A URL text with every "/#" written "/%23", so that a path segment starting with "#" is not
// taken for the start of a fragment.
std::string replace_hash_paths(std::string_view text);

}  // namespace tidewing::config
