/*
 * Builds the branding and icon settings and answers questions from them. default_asset gives the
 * starting values, asset_with_overrides returns a copy with configuration settings applied, and
 * the remaining functions read the result to produce image URLs, colors and icons. URL and path
 * masks share one expansion routine. Choosing an icon yields a path and, unless the path comes
 * from a mask, the bytes that belong to it; nothing is written to disk here.
 */
#include "core/asset.hpp"

#include <charconv>
#include <mutex>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/config_services.hpp"

namespace tidewing {

namespace detail {
// Constants at namespace scope have internal linkage by default; extern lets another translation
// unit define them.
extern const std::string_view kBuiltinIconPng;
extern const std::string_view kBuiltinIconSvg;
}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "tidewing::asset_def";

// Compiled once, on first use. Names match in either case, and group 1 holds the name without
// braces. Other braces, such as "{FOO}", do not match and stay in the text.
const Regex& mask_pattern() {
  static const Regex pattern = Regex::fixed(R"((?i)\{(THEME|TYPE|XY|EXTENSION)\})");
  return pattern;
}

void warn(std::string text) {
  // Logging comes first because the next line moves the text away.
  log::warn(kLogTarget, "{}", text);
  warning_push(std::move(text));
}

// The kind of image bytes an icon may be: "png", "jpeg", "svg" (only when SVG is wanted).
std::optional<std::string_view> image_kind(std::string_view bytes, std::string_view format) {
  constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.size() >= 8 && bytes.starts_with(kPng)) return "png";
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (format != "svg") return std::nullopt;
  // Only the first 1024 bytes are searched. The cut may split a multi-byte character, which lossy
  // decoding tolerates.
  std::string head = utf8::decode_lossy(bytes.substr(0, 1024));
  std::string_view text = head;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  text = trim_text(text);
  // Only "<" must come first, so an XML declaration or comment may precede "<svg", provided the
  // tag lies within the bytes examined.
  if (text.starts_with('<') && text.find("<svg") != std::string_view::npos) return "svg";
  return std::nullopt;
}

}  // namespace

Asset default_asset() {
  Asset asset;
  asset.app_id = "Tidewing";
  asset.app_desc = "Tidewing Notifications";
  asset.app_url = std::string(kProjectUrl);
  asset.theme = "default";
  asset.default_extension = ".png";
  // The order matters: asset_color_rgb picks an entry by the numeric value of the notification
  // type.
  asset.html_colors = {"#3AA3E3", "#3AA337", "#CACF29", "#A32037"};
  asset.default_html_color = "#888888";
  asset.ascii_chars = {"[i]", "[+]", "[~]", "[!]"};
  asset.default_ascii_chars = "[?]";
  asset.image_url_mask = std::string(kProjectLogoUrl);
  asset.image_url_logo = std::string(kProjectLogoUrl);
  // 1000 MiB, or 1,048,576,000 bytes.
  asset.attachment_max_bytes = 1000ull * 1024 * 1024;
  asset.storage_uid_length = 8;
  asset.recursion = 0;
  asset.http_redirects = true;
  asset.pgp_autogen = true;
  asset.storage_mode = StoreMode::Auto;
  return asset;
}

// The input asset is left untouched. Settings apply in order, so the last of several with the same
// key wins. Unknown keys and values of the wrong type are skipped without a warning.
Asset asset_with_overrides(const Asset& asset, std::span<const AssetSetting> overrides,
                           SettingsTrust trust) {
  Asset out = asset;
  for (const AssetSetting& setting : overrides) {
    const std::string_view key = setting.key;
    // The only boolean setting, handled before the text check below, which would skip it.
    if (key == "pgp_autogen") {
      if (const bool* flag = std::get_if<bool>(&setting.value)) out.pgp_autogen = *flag;
      continue;
    }
    const std::string* text = std::get_if<std::string>(&setting.value);
    if (!text) continue;
    if ((key == "storage_path" || key == "image_path_mask") && trust == SettingsTrust::Remote) {
      // A configuration fetched from elsewhere must not choose where we read or write files.
      warn(fmt::format("asset setting {} of a remote configuration is ignored", key));
      continue;
    }
    // An empty text clears storage_path and the two image URLs. For image_path_mask it is stored
    // as an empty mask instead, which resolve_asset_image takes as "no icon".
    if (key == "app_id")
      out.app_id = *text;
    else if (key == "app_desc")
      out.app_desc = *text;
    else if (key == "app_url")
      out.app_url = *text;
    else if (key == "theme")
      out.theme = *text;
    else if (key == "default_extension")
      out.default_extension = *text;
    else if (key == "default_html_color")
      out.default_html_color = *text;
    else if (key == "default_ascii_chars")
      out.default_ascii_chars = *text;
    else if (key == "timezone")
      out.timezone = *text;
    else if (key == "storage_path")
      out.storage_path =
          text->empty() ? std::nullopt : std::optional<std::filesystem::path>(expand_path(*text));
    else if (key == "image_url_mask")
      out.image_url_mask = text->empty() ? std::nullopt : std::optional<std::string>(*text);
    else if (key == "image_url_logo")
      out.image_url_logo = text->empty() ? std::nullopt : std::optional<std::string>(*text);
    else if (key == "image_path_mask")
      out.image_path_mask = *text;
  }
  return out;
}

std::string_view asset_size_text(unsigned size_index) {
  static constexpr std::string_view kSizes[] = {"32x32", "72x72", "128x128", "256x256"};
  // An index past the table gives the largest size.
  return kSizes[size_index < 4 ? size_index : 3];
}

// With theme "default", extension ".png" and size index 1, "/{THEME}-{xy}{EXTENSION}" becomes
// "/default-72x72.png". Inserted values are not searched again, so a theme containing "{TYPE}"
// stays literal.
std::string expand_image_mask(const Asset& asset, std::string_view mask, NotifyType type,
                              unsigned size_index) {
  std::string out;
  // End of the mask text already handled; the text between it and the next match is copied as is.
  std::size_t copied = 0;
  for (const auto& match : mask_pattern().find_all(mask)) {
    out.append(mask.substr(copied, match.start() - copied));
    // The pattern ignores case, so the name is brought to one case before comparing. It admits
    // four names, which leaves EXTENSION for the final branch.
    const std::string name = utf8::to_ascii_upper(match.group(1));
    if (name == "XY")
      out.append(asset_size_text(size_index));
    else if (name == "TYPE")
      out.append(notify_type_name(type));
    else if (name == "THEME")
      out.append(asset.theme);
    else
      out.append(asset.default_extension);
    copied = match.end();
  }
  out.append(mask.substr(copied));
  return out;
}

std::optional<std::string> asset_image_url(const Asset& asset, NotifyType type,
                                           unsigned size_index) {
  if (!asset.image_url_mask) return std::nullopt;
  return expand_image_mask(asset, *asset.image_url_mask, type, size_index);
}

std::optional<std::string> asset_logo_url(const Asset& asset) {
  if (!asset.image_url_logo) return std::nullopt;
  // A logo belongs to no notification type or size, so its mask is expanded with fixed choices:
  // Info and 256x256.
  return expand_image_mask(asset, *asset.image_url_logo, NotifyType::Info, 3);
}

std::uint32_t asset_color_rgb(const Asset& asset, NotifyType type) {
  // The mask with 3 keeps the index within the four colors.
  std::string_view text = asset.html_colors[static_cast<std::size_t>(type) & 3];
  while (text.starts_with('#')) text.remove_prefix(1);
  // from_chars accepts no leading "+", so one is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be hexadecimal and fit 32 bits: "#3AA3E3" gives 3843043, while a stray
  // letter or too many digits give 0, the same value as black.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return 0;
  return value;
}

// A path mask wins over supplied image bytes, and those win over the bundled icon. The bytes are
// checked first, so unusable ones are reported even when a mask then decides.
std::optional<AssetImage> resolve_asset_image(const Asset& asset, NotifyType type,
                                              std::string_view format, const Env& env) {
  std::shared_ptr<const std::string> kept;
  std::string_view kind;
  if (asset.image_bytes) {
    if (const auto found = image_kind(*asset.image_bytes, format)) {
      kept = asset.image_bytes;
      kind = *found;
    } else {
      // Limits the warning to once per process, however many notifications use the asset.
      static std::once_flag once;
      std::call_once(once, [] {
        warn(
            "Asset::image_bytes is not JPEG or PNG (or SVG, which only the D-Bus notifiers "
            "read); using the bundled icon.");
      });
    }
  }
  if (asset.image_path_mask) {
    // A mask set to an empty text turns the icon off. Otherwise the path is returned with null
    // bytes, as the image is expected at that path.
    if (asset.image_path_mask->empty()) return std::nullopt;
    return AssetImage{expand_image_mask(asset, *asset.image_path_mask, type, 3), nullptr};
  }
  std::filesystem::path dir = "/tmp";
  if (const auto tmp = env.env_var("TMPDIR"); tmp && !tmp->empty()) dir = *tmp;
  dir /= "tidewing";
  if (kept) {
    // Eight digest bytes become 16 hex digits. Naming the file by content gives different icons
    // different paths, while the same icon keeps its path.
    const std::string name =
        fmt::format("icon-{}.{}", hex_lower(sha256_digest(*kept).substr(0, 8)), kind);
    return AssetImage{(dir / name).string(), kept};
  }
  // Built once and shared, so repeated calls hand out the same bytes without copying them.
  static const auto png = std::make_shared<const std::string>(detail::kBuiltinIconPng);
  static const auto svg = std::make_shared<const std::string>(detail::kBuiltinIconSvg);
  return AssetImage{(dir / fmt::format("icon.{}", format)).string(), format == "svg" ? svg : png};
}

std::optional<AssetImage> resolve_asset_image(const Asset& asset, NotifyType type,
                                              std::string_view format) {
  // Takes TMPDIR from the real environment; the longer overload lets the caller supply another.
  return resolve_asset_image(asset, type, format, *system_env());
}

std::string_view builtin_icon_png() { return detail::kBuiltinIconPng; }
std::string_view builtin_icon_svg() { return detail::kBuiltinIconSvg; }

}  // namespace tidewing
