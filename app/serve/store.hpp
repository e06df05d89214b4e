// The configuration store of the server: a key's configuration file, login (`.lock`) and
// creation marker (`.created`), the two caches in front of them, atomic owner-only writes,
// logins with their PBKDF2 password digests, and the reading of a key's stored
// configuration. Every file system call runs on the runtime's blocking pool and every digest
// on a small pool of its own; the cache lock is never held during either.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/task.hpp"
#include "config/model.hpp"
#include "serve/codec.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tidewing::runtime {
struct RuntimeImpl;
}

namespace tidewing::app::serve {

struct FileFingerprint {
  std::int64_t ctime_seconds = 0;
  std::int64_t ctime_nanos = 0;
  std::uint64_t length = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  bool operator==(const FileFingerprint&) const = default;
};

// Settled: the modification time is present and lies two or more whole seconds back.
bool file_time_check(const FileFingerprint& fingerprint,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

enum class RemoveOutcome { Removed, Missing, Failed };

struct StoreError {
  bool missing = false;
  std::string text;
};

struct StoreRead {
  FileFingerprint fingerprint;
  std::string bytes;
};

struct LoginRecord {
  std::string access;  // "user", "locked", "public" or "disabled"
  std::optional<std::string> username;
  std::optional<std::string> digest;
  bool operator==(const LoginRecord&) const = default;
};

struct LoginLookup {
  enum class Kind { None, Record, Invalid };
  Kind kind = Kind::None;
  LoginRecord record;
};

struct StoredConfig {
  std::string text;
  config::ConfigFormat format = config::ConfigFormat::Text;
};
struct NoConfig {};
struct ConfigUnreadable {};
using StoredLookup = std::variant<NoConfig, ConfigUnreadable, StoredConfig>;

inline constexpr std::uint64_t kConfigCacheBytes = 67108864;

class ConfigStore {
 public:
  ConfigStore(runtime::RuntimeImpl& runtime, StoreLayout layout);
  ~ConfigStore();

  const StoreLayout& layout() const { return layout_; }
  runtime::RuntimeImpl& runtime() { return runtime_; }
  boost::asio::thread_pool& digest_pool() { return *digest_pool_; }

  struct ConfigEntry {
    std::string text;
    config::ConfigFormat format;
    FileFingerprint fingerprint;
  };
  struct LoginEntry {
    LoginRecord record;
    FileFingerprint fingerprint;
  };

  // Cache operations; each takes the lock for its single change or lookup.
  std::optional<ConfigEntry> cached_config(std::string_view key) const;
  void cache_config(std::string_view key, ConfigEntry entry);
  void drop_config(std::string_view key);
  std::optional<LoginEntry> cached_login(std::string_view key) const;
  void cache_login(std::string_view key, LoginEntry entry);
  void drop_login(std::string_view key);
  std::uint64_t cached_bytes() const;

  // For tests: runs between the steps of a save (after the write, before the other format's
  // file is removed).
  std::function<void()> after_write_hook;

 private:
  runtime::RuntimeImpl& runtime_;
  StoreLayout layout_;
  std::unique_ptr<boost::asio::thread_pool> digest_pool_;
  mutable std::mutex mutex_;
  std::map<std::string, ConfigEntry, std::less<>> configs_;
  std::map<std::string, LoginEntry, std::less<>> logins_;
  std::uint64_t cached_bytes_ = 0;
};

// The largest login file read: its JSON holds a user name of at most 255 characters and a
// digest, far less than this.
inline constexpr std::uint64_t kMaxLoginFile = 65536;

// Synchronous file work (called on the blocking pool).
std::optional<FileFingerprint> fingerprint_of(const std::filesystem::path& path);
// At most `limit` bytes of a regular file, never through a link: the store writes none.
std::expected<StoreRead, StoreError> read_file_blocking(const std::filesystem::path& path,
                                                        std::uint64_t limit);
std::expected<void, std::string> write_file_blocking(const std::filesystem::path& path,
                                                     std::string_view bytes);
RemoveOutcome remove_file_blocking(const std::filesystem::path& path);
// Creates the missing directories with mode 0700.
std::expected<void, std::string> create_directories_0700(const std::filesystem::path& dir);

Task<std::optional<FileFingerprint>> stored_file_fingerprint(ConfigStore& store,
                                                             std::filesystem::path path);
Task<bool> is_stored_file(ConfigStore& store, std::filesystem::path path);
Task<std::expected<StoreRead, StoreError>> store_read(ConfigStore& store,
                                                      std::filesystem::path path);
Task<std::expected<void, std::string>> store_write(ConfigStore& store, std::filesystem::path path,
                                                   std::string bytes);
Task<RemoveOutcome> store_remove(ConfigStore& store, std::filesystem::path path);
Task<bool> store_writable(ConfigStore& store, std::filesystem::path directory);

Task<bool> save_config(ConfigStore& store, std::string key, std::string text,
                       config::ConfigFormat format);
Task<std::optional<std::chrono::system_clock::time_point>> config_created_time(ConfigStore& store,
                                                                               std::string key);
Task<bool> write_login(ConfigStore& store, std::string key, LoginRecord record);
Task<RemoveOutcome> remove_login(ConfigStore& store, std::string key);
Task<LoginLookup> read_login(ConfigStore& store, std::string key);
Task<StoredLookup> load_stored_config(ConfigStore& store, std::string key);

// The key's login and then its stored configuration, both read in one trip to the pool.
struct KeyFiles {
  LoginLookup login;
  StoredLookup config;
};
Task<KeyFiles> read_login_and_config(ConfigStore& store, std::string key);

// The login record as its `.lock` JSON, and back (none when it breaks a rule).
std::string login_json(const LoginRecord& record);
std::optional<LoginRecord> parse_login(std::string_view bytes);

// Password digests ("pbkdf2_sha256$1000000$salt$hash"); CPU-heavy, synchronous.
std::string hash_password(std::string_view credential);
bool verify_password(std::string_view credential, std::string_view digest);
// The same on the store's digest pool.
Task<std::string> hash_password_async(ConfigStore& store, std::string credential);
Task<bool> verify_password_async(ConfigStore& store, std::string credential, std::string digest);
Task<bool> login_credentials_match(ConfigStore& store, std::optional<std::string> digest,
                                   std::string username, std::string password);

}  // namespace tidewing::app::serve
