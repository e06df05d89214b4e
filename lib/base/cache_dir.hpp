// The per-user cache directory the desktop notifiers keep their icon files in, chosen from
// the environment: XDG_RUNTIME_DIR, else XDG_CACHE_HOME, else "$HOME/.cache". Only absolute
// values count. The icon writer and the file layer that guards that directory share it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The chosen directory, without trailing "/" when it is from HOME; none when no variable
// gives an absolute directory.
std::optional<std::string> user_cache_dir(const EnvLookup& lookup);

}  // namespace tidewing
