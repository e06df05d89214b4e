/*
 * Maps a format name to its enum value, and keeps a settings list at one entry per key as long as
 * additions go through put_asset_setting.
 */
#include "config/model.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tidewing::config {

ConfigFormat config_format_from_name(std::string_view text) {
  std::string lower = utf8::to_ascii_lower(utf8::trim_ascii(text));
  if (lower == "text") return ConfigFormat::Text;
  if (lower == "yaml") return ConfigFormat::Yaml;
  return ConfigFormat::Unknown;
}

void put_asset_setting(std::vector<AssetSetting>& settings, AssetSetting setting) {
  std::erase_if(settings, [&](const AssetSetting& s) { return s.key == setting.key; });
  settings.push_back(std::move(setting));
}

}  // namespace tidewing::config
