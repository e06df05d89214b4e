// The in-memory entry of a persistent store and the cache.json format it is mirrored in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/store.hpp"

namespace tidewing {

struct PersistentStore::Entry {
  nlohmann::json value;
  std::optional<double> expiry;  // seconds since the Unix epoch
  bool persistent = true;

  bool expired(double now) const { return expiry && !(*expiry > now); }
};

// The largest cache.json read, and written: a store that would outgrow it is not saved (the
// save fails as a write does), so every file the store writes reads back.
inline constexpr std::uint64_t kMaxCacheFile = 16 * 1024 * 1024;

// The cache.json text of the persistent, unexpired entries; none when there are none.
std::optional<std::string> cache_file_text(
    const std::map<std::string, PersistentStore::Entry, std::less<>>& entries, double now);

// The entries a cache.json object holds, verified; `rejected` is set when any was dropped.
std::map<std::string, PersistentStore::Entry, std::less<>> cache_file_entries(
    const nlohmann::json& object, bool& rejected);

}  // namespace tidewing
