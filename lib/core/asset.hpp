// The application asset: how the application presents itself to the services (name, links,
// images and colours per notification type) plus the run-wide defaults a target may adjust.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/format.hpp"
#include "core/notify_type.hpp"
#include "core/store.hpp"
#include "core/trust.hpp"

namespace tidewing {

class Env;

struct Asset {
  std::string app_id;
  std::string app_desc;
  std::string app_url;
  std::string theme;
  std::string default_extension;
  std::array<std::string, 4> html_colors;  // indexed by NotifyType
  std::string default_html_color;
  std::array<std::string, 4> ascii_chars;  // indexed by NotifyType
  std::string default_ascii_chars;
  std::string storage_id_prefix;
  std::optional<std::string> bellcry_id;
  std::optional<std::string> image_url_mask;
  std::optional<std::string> image_url_logo;
  std::optional<std::string> image_path_mask;
  std::optional<std::filesystem::path> storage_path;
  std::optional<std::string> timezone;
  std::shared_ptr<const std::string> image_bytes;  // null when none
  std::uint64_t attachment_max_bytes = 0;
  unsigned storage_uid_length = 0;
  std::uint32_t recursion = 0;
  bool http_redirects = true;
  bool pgp_autogen = true;
  StoreMode storage_mode = StoreMode::Auto;
  std::optional<bool> interpret_emojis;  // none: unset
  std::optional<BodyFormat> default_body_format;
};

// The project's home page and logo, the defaults of app_url and the image masks.
inline constexpr std::string_view kProjectUrl = "https://github.com/tidewing/tidewing";
inline constexpr std::string_view kProjectLogoUrl =
    "https://raw.githubusercontent.com/tidewing/tidewing/main/assets/tidewing-logo.png";

Asset default_asset();

// One asset setting of a configuration: a text, or a boolean for "pgp_autogen".
struct AssetSetting {
  std::string key;
  std::variant<std::string, bool> value;
};

// Settings of one configuration entry together with the trust of their source.
struct AssetSettings {
  AssetSettings(std::vector<AssetSetting> items, SettingsTrust trust)
      : items(std::move(items)), trust(trust) {}
  std::vector<AssetSetting> items;
  SettingsTrust trust;
};

// A copy of `asset` with `overrides` applied in order (a later one wins). With a remote
// `trust`, "storage_path" and "image_path_mask" are ignored with a warning.
Asset asset_with_overrides(const Asset& asset, std::span<const AssetSetting> overrides,
                           SettingsTrust trust);

// The "{XY}" size texts of the image size indexes 0 to 3.
std::string_view asset_size_text(unsigned size_index);

std::string expand_image_mask(const Asset& asset, std::string_view mask, NotifyType type,
                              unsigned size_index);
std::optional<std::string> asset_image_url(const Asset& asset, NotifyType type,
                                           unsigned size_index);
std::optional<std::string> asset_logo_url(const Asset& asset);
// The type's colour as 0xRRGGBB; 0 when the colour text does not read.
std::uint32_t asset_color_rgb(const Asset& asset, NotifyType type);

struct AssetImage {
  std::string path;
  std::shared_ptr<const std::string> bytes;  // to be written at `path`; null: the file exists
};

// The icon file a desktop notifier shows. `format` "svg" means the caller can show SVG.
// `env` supplies TMPDIR.
std::optional<AssetImage> resolve_asset_image(const Asset& asset, NotifyType type,
                                              std::string_view format, const Env& env);
std::optional<AssetImage> resolve_asset_image(const Asset& asset, NotifyType type,
                                              std::string_view format);

inline Asset asset_with_overrides(const Asset& asset, const AssetSettings& settings) {
  return asset_with_overrides(asset, settings.items, settings.trust);
}

// The built-in icons.
std::string_view builtin_icon_png();
std::string_view builtin_icon_svg();

}  // namespace tidewing
