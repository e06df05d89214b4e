// The persistent store: a per-target key-value map of JSON values with optional expiry, kept
// in memory and mirrored to <storage>/<namespace>/cache.json. The store does no input or
// output itself: load() and save() hand back plan steps of file operations that the delivery
// engine runs. Beside it, the delivery memory: a map that lives for one target's delivery.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tidewing {

struct PlanStep;

// When the persistent store is written to disk.
enum class StoreMode : std::uint8_t { Auto = 0, Flush = 1, Memory = 2 };

// "auto", "flush" or "memory" (trimmed, any case); anything else is none.
std::optional<StoreMode> store_mode_from_text(std::string_view text);

class PersistentStore;
using StoreHandle = std::shared_ptr<PersistentStore>;

// The per-delivery map that remembers what earlier attempts already delivered.
class DeliveryMemory;
using DeliveryMemoryHandle = std::shared_ptr<DeliveryMemory>;

// Not empty; an ASCII letter or digit first; then letters, digits, "-", "." and "_".
bool is_store_namespace(std::string_view text);

class PersistentStore : public std::enable_shared_from_this<PersistentStore> {
 public:
  struct Entry;

  // Use open_store(); public for make_shared.
  PersistentStore(std::optional<std::filesystem::path> path, EnvHandle env);
  ~PersistentStore();

  // "PersistentStore { path: ... }"
  std::string debug() const;
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value, std::optional<Duration> ttl = {});
  void set_transient(std::string_view key, nlohmann::json value, std::optional<Duration> ttl = {});
  // An empty list removes every entry.
  void remove(const std::vector<std::string>& keys);
  std::vector<std::string> keys() const;
  std::optional<std::filesystem::path> path() const { return path_; }
  bool contains(std::string_view key) const;
  std::optional<nlohmann::json> get_non_null(std::string_view key) const;
  std::optional<std::string> get_text(std::string_view key) const;

  // The steps that read cache.json into the map and write the map back.
  PlanStep load();
  PlanStep save();

  // State, for the code and tests that need to know.
  bool loaded() const;
  bool dirty() const;

 private:
  friend struct StoreSteps;
  void put(std::string_view key, nlohmann::json value, std::optional<Duration> ttl,
           bool persistent);
  double now_seconds() const;

  const std::optional<std::filesystem::path> path_;
  const EnvHandle env_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  bool loaded_ = false;
  bool dirty_ = false;
  // A cache.json that exists but could not be read is never replaced by this object: what it
  // holds (tokens, keys) would be lost.
  bool write_blocked_ = false;
  // Only one load or write of cache.json is under way at a time; a save asked for meanwhile is
  // carried out by the step already running once it ends.
  bool busy_ = false;
  bool save_pending_ = false;
};

// The store for `directory`/`namespace`. With a directory, every caller asking for the same
// path gets the same object while anyone holds it, so targets and concurrent runs that share a
// storage id never keep separate copies of one cache.json. An invalid namespace falls back to
// a memory store, with a warning.
StoreHandle open_store(const std::optional<std::filesystem::path>& directory,
                       std::string_view name_space, EnvHandle env = system_env());

// The text the checksum of a cache.json entry is taken over: "{value}:{expiry|never}".
std::string store_checksum_input(const nlohmann::json& value, std::optional<double> expiry);
// The first 6 lower-case hexadecimal characters of the SHA-256 of store_checksum_input.
std::string store_checksum(const nlohmann::json& value, std::optional<double> expiry);
// Shortest decimal text that reads back as the same double; integral values without ".0".
std::string shortest_double_text(double value);

class DeliveryMemory {
 public:
  DeliveryMemory();
  ~DeliveryMemory();
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

std::optional<nlohmann::json> store_get(const DeliveryMemoryHandle& memory, std::string_view key);
void store_set(const DeliveryMemoryHandle& memory, std::string_view key, nlohmann::json value);
void record_delivery(const DeliveryMemoryHandle& memory, std::string_view id);
bool delivery_recorded(const DeliveryMemoryHandle& memory, std::string_view id);

}  // namespace tidewing
