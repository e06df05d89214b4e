// The persistent store's map, the process-wide table of stores by path, and the delivery
// memory. Reading and writing cache.json is in store_file.cpp.
#include "core/store.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/store_file.hpp"

namespace tidewing {

std::optional<StoreMode> store_mode_from_text(std::string_view text) {
  // Case and surrounding blanks do not matter: " Flush " gives StoreMode::Flush.
  const std::string word = utf8::to_ascii_lower(trim_text(text));
  if (word == "auto") return StoreMode::Auto;
  if (word == "flush") return StoreMode::Flush;
  if (word == "memory") return StoreMode::Memory;
  return std::nullopt;
}

bool is_store_namespace(std::string_view text) {
  if (text.empty()) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // open_store appends the name to a directory as a single path component. This check turns away
  // "..", and the loop below turns away slashes, so an accepted name cannot lead out of that
  // directory.
  if (!alnum(text.front())) return false;
  for (char c : text.substr(1))
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// A null env falls back to the system's, so now_seconds() can use env_ without a check.
PersistentStore::PersistentStore(std::optional<std::filesystem::path> path, EnvHandle env)
    : path_(std::move(path)), env_(env ? std::move(env) : system_env()) {}

PersistentStore::~PersistentStore() = default;

std::string PersistentStore::debug() const {
  if (!path_) return "PersistentStore { path: None }";
  return fmt::format("PersistentStore {{ path: Some({:?}) }}", path_->string());
}

double PersistentStore::now_seconds() const { return env_->unix_seconds(); }

std::optional<nlohmann::json> PersistentStore::get(std::string_view key) const {
  const double now = now_seconds();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  // An expired entry is reported as missing but stays in the map, because this const method only
  // reads.
  if (found == entries_.end() || found->second.expired(now)) return std::nullopt;
  return found->second.value;
}

void PersistentStore::put(std::string_view key, nlohmann::json value, std::optional<Duration> ttl,
                          bool persistent) {
  std::optional<double> expiry;
  const double now = now_seconds();
  // Expiry is stored as an absolute time in seconds: at 1000.0 with a ttl of 1500 ms it becomes
  // 1001.5.
  if (ttl) expiry = now + std::chrono::duration<double>(*ttl).count();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  // Only a write without ttl can count as unchanged; one with a ttl moves the expiry even when the
  // value is equal. The persistence flag must match as well, since it decides whether the entry
  // belongs in the file.
  if (!ttl && found != entries_.end() && found->second.persistent == persistent &&
      !found->second.expiry && found->second.value == value) {
    return;  // unchanged: a save would write the same bytes
  }
  Entry entry{std::move(value), expiry, persistent};
  if (found != entries_.end()) {
    found->second = std::move(entry);
  } else {
    entries_.emplace(std::string(key), std::move(entry));
  }
  if (persistent) dirty_ = true;
}

void PersistentStore::set(std::string_view key, nlohmann::json value, std::optional<Duration> ttl) {
  put(key, std::move(value), ttl, true);
}

void PersistentStore::set_transient(std::string_view key, nlohmann::json value,
                                    std::optional<Duration> ttl) {
  put(key, std::move(value), ttl, false);
}

void PersistentStore::remove(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  bool persistent_gone = false;
  // An empty list means every key, so a caller that computes its keys must not pass an empty
  // result by accident.
  if (keys.empty()) {
    for (const auto& [key, entry] : entries_) persistent_gone = persistent_gone || entry.persistent;
    entries_.clear();
  } else {
    for (const auto& key : keys) {
      auto found = entries_.find(key);
      if (found == entries_.end()) continue;
      // The flag has to be read before erase, which destroys the entry. Removing only transient
      // entries leaves the store as clean or dirty as it was.
      persistent_gone = persistent_gone || found->second.persistent;
      entries_.erase(found);
    }
  }
  if (persistent_gone) dirty_ = true;
}

std::vector<std::string> PersistentStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  // Expiry is not checked here, so the list may name a key for which get() answers nullopt.
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

// Going through get() makes an expired entry absent, while a stored JSON null counts as present;
// get_non_null() is the reader that treats null as missing.
bool PersistentStore::contains(std::string_view key) const { return get(key).has_value(); }

std::optional<nlohmann::json> PersistentStore::get_non_null(std::string_view key) const {
  auto value = get(key);
  if (value && value->is_null()) return std::nullopt;
  return value;
}

std::optional<std::string> PersistentStore::get_text(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool PersistentStore::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool PersistentStore::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

namespace {

struct StoreTable {
  std::mutex mutex;
  // Weak pointers let a store die with its last handle; the table only makes sure that those who
  // open the same path at the same time share one object.
  std::map<std::filesystem::path, std::weak_ptr<PersistentStore>> stores;
};

StoreTable& store_table() {
  static StoreTable table;
  return table;
}

}  // namespace

StoreHandle open_store(const std::optional<std::filesystem::path>& directory,
                       std::string_view name_space, EnvHandle env) {
  // Memory-only stores stay out of the table, so each such call gives a separate store that shares
  // nothing with the others.
  if (!directory) return std::make_shared<PersistentStore>(std::nullopt, std::move(env));
  if (!is_store_namespace(name_space)) {
    const auto text =
        fmt::format("persistent storage namespace {} is invalid; using memory", name_space);
    log::warn("tidewing::store", "{}", text);
    warning_push(text);
    return std::make_shared<PersistentStore>(std::nullopt, std::move(env));
  }
  // Normalizing makes spellings such as "cache/./app" and "cache/app" meet on one table key. It
  // works on the text alone, so symbolic links are not resolved.
  auto path = (*directory / std::string(name_space)).lexically_normal();
  auto& table = store_table();
  std::lock_guard lock(table.mutex);
  // Each open sweeps out the entries of dead stores, which keeps the table from growing with every
  // path ever used.
  for (auto it = table.stores.begin(); it != table.stores.end();) {
    if (it->second.expired()) {
      it = table.stores.erase(it);
    } else {
      ++it;
    }
  }
  if (auto found = table.stores.find(path); found != table.stores.end()) {
    // The lock can fail even right after the sweep, because dropping a last handle does not take
    // the table's mutex. When it succeeds, the existing store keeps its own environment and the
    // env argument goes unused.
    if (auto alive = found->second.lock()) return alive;
  }
  auto store = std::make_shared<PersistentStore>(path, std::move(env));
  table.stores[path] = store;
  return store;
}

DeliveryMemory::DeliveryMemory() = default;
DeliveryMemory::~DeliveryMemory() = default;

std::optional<nlohmann::json> DeliveryMemory::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void DeliveryMemory::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found != values_.end()) {
    found->second = std::move(value);
  } else {
    values_.emplace(std::string(key), std::move(value));
  }
}

std::optional<nlohmann::json> store_get(const DeliveryMemoryHandle& memory, std::string_view key) {
  // A null handle means there is no memory: reads find nothing and store_set drops the value, so
  // callers need no check.
  if (!memory) return std::nullopt;
  return memory->get(key);
}

void store_set(const DeliveryMemoryHandle& memory, std::string_view key, nlohmann::json value) {
  if (memory) memory->set(key, std::move(value));
}

namespace {
std::string delivered_key(std::string_view id) {
  // The length is explicit because the text starts with a NUL, at which a plain C string would
  // end: 1 + 9 + 1 = 11 characters. The NULs keep these markers apart from ordinary text keys in
  // the same memory.
  std::string key("\0delivered\0", 11);
  key.append(id);
  return key;
}
}  // namespace

void record_delivery(const DeliveryMemoryHandle& memory, std::string_view id) {
  store_set(memory, delivered_key(id), true);
}

bool delivery_recorded(const DeliveryMemoryHandle& memory, std::string_view id) {
  // Only the presence of the key counts; the stored true is never looked at.
  return store_get(memory, delivered_key(id)).has_value();
}

}  // namespace tidewing
