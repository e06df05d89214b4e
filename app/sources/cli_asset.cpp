#include "sources/cli_asset.hpp"

#include "base/utf8.hpp"
#include "core/config_services.hpp"
#include "core/store.hpp"

namespace tidewing::app {

CliAsset build_cli_asset(const Opts& opts, const Env& env) {
  CliAsset out{default_asset(), opts.storage_prune_days};
  Asset& a = out.asset;
  a.theme = opts.theme;
  std::string_view path = utf8::trim_ascii(opts.storage_path);
  if (path.empty()) path = kDefaultStoragePath;
  a.storage_path = expand_path(utf8::trim_ascii(path), env);
  // The program entry refused lengths below 2; the asset keeps at most what it can hold.
  a.storage_uid_length = static_cast<unsigned>(
      std::min<std::uint64_t>(opts.storage_uid_length, std::numeric_limits<unsigned>::max()));
  a.storage_mode = store_mode_from_text(opts.storage_mode).value_or(StoreMode::Auto);
  if (opts.interpret_emojis) a.interpret_emojis = true;
  return out;
}

}  // namespace tidewing::app
