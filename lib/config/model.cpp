#include "config/model.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tidewing::config {

ConfigFormat config_format_from_name(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return ConfigFormat::Unknown;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string lower = utf8::to_ascii_lower(text);
  if (lower == "text") return ConfigFormat::Text;
  if (lower == "yaml") return ConfigFormat::Yaml;
  return ConfigFormat::Unknown;
}

void put_asset_setting(std::vector<AssetSetting>& settings, AssetSetting setting) {
  std::erase_if(settings, [&](const AssetSetting& s) { return s.key == setting.key; });
  settings.push_back(std::move(setting));
}

}  // namespace tidewing::config
