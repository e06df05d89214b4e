/*
 * Tries the variables in a fixed order and takes the first that holds an absolute path; an unset,
 * empty or relative value simply passes the choice on to the next one.
 */
#include "base/cache_dir.hpp"

namespace tidewing {

namespace {

std::optional<std::string> absolute_var(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> user_cache_dir(const EnvLookup& lookup) {
  if (auto dir = absolute_var(lookup, "XDG_RUNTIME_DIR")) return dir;
  if (auto dir = absolute_var(lookup, "XDG_CACHE_HOME")) return dir;
  if (auto home = absolute_var(lookup, "HOME")) {
    // "/home/u//" becomes "/home/u/.cache", and a HOME of "/" shrinks to nothing and gives
    // "/.cache".
    std::string_view h = *home;
    while (h.ends_with('/')) h.remove_suffix(1);
    return std::string(h) + "/.cache";
  }
  return std::nullopt;
}

}  // namespace tidewing
