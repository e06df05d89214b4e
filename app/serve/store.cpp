/*
 * Keeps the server's stored configurations and login records as files, with an in-memory cache of
 * both, and makes and checks the password digests. The public functions mostly wrap a blocking
 * function in a job, and each job names the result that stands in for its own if it is lost. A
 * cached entry is used only while the file still has the fingerprint it was cached with and was
 * last modified at least two seconds ago, so a lookup looks at the disk before the cache. Writers
 * drop the cached entry first, write the file, then cache the new content with the new
 * fingerprint. The maps and the byte count share one mutex, while password work runs on a small
 * pool of its own.
 */
#include "serve/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/durable_file.hpp"
#include "base/env.hpp"
#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "serve/blocking.hpp"

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kLog = "tidewing::serve::store";
constexpr std::string_view kLost = "background task failed";
// Key derivation is slow by design. At most this many run at once, and on their own threads, so
// that a burst of logins does not hold up file jobs in the runtime's pool.
constexpr unsigned kDigestThreads = 2;
// Written into each new digest. verify_password takes the count from the digest, so a change here
// affects new digests only and the stored ones still verify.
constexpr std::uint32_t kIterations = 1000000;
// Must not contain "$": the salt is stored between "$" separators, and verify_password splits the
// digest at the first three of them.
constexpr std::string_view kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string errno_text(int e) { return std::strerror(e); }

FileFingerprint fingerprint_from(const struct stat& st) {
  FileFingerprint f;
  // The change time moves with any change of the inode, even when a program sets the modification
  // time back; the inode number tells a file that was replaced by another of the same length.
  f.ctime_seconds = st.st_ctim.tv_sec;
  f.ctime_nanos = st.st_ctim.tv_nsec;
  f.length = static_cast<std::uint64_t>(st.st_size);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  // Out-of-range nanoseconds leave `mtime` unset. file_time_check then answers no, so content
  // cached for such a file is read again on each lookup.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000)
    f.mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return f;
}

// Unlike fingerprint_of, this takes a path of any file type, and none covers a missing file as
// well as an unusable time.
std::optional<std::chrono::system_clock::time_point> mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const FileFingerprint f = fingerprint_from(st);
  if (!f.mtime) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(f.mtime->first) + std::chrono::nanoseconds(f.mtime->second)));
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  system_env()->fill_random(raw);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace

// Tells whether a file is old enough for its cached content to be used. Two writes close together
// can leave the same time stamps, so a match of fingerprints proves little about a file that has
// only just changed; until it has aged, readers go to the disk.
bool file_time_check(const FileFingerprint& fingerprint,
                     std::chrono::system_clock::time_point now) {
  if (!fingerprint.mtime) return false;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::int64_t now_s = since_epoch.count() / 1000000000;
  const std::int64_t now_ns = since_epoch.count() % 1000000000;
  std::int64_t elapsed = now_s - fingerprint.mtime->first;
  // Borrows a second when the nanoseconds have not caught up. Modified at 100.9 and looked at
  // 102.5: 102 - 100 = 2, less one is 1, too young. At 102.9 it stays 2 and passes. A time in the
  // future gives a negative number and fails too.
  if (now_ns < fingerprint.mtime->second) --elapsed;  // whole seconds only
  return elapsed > 1;
}

ConfigStore::ConfigStore(runtime::RuntimeImpl& runtime, StoreLayout layout)
    : runtime_(runtime),
      layout_(std::move(layout)),
      digest_pool_(std::make_unique<boost::asio::thread_pool>(kDigestThreads)) {}

// Waits for the password jobs already queued to finish; the pool's own destructor would stop it
// first and could abandon them.
ConfigStore::~ConfigStore() { digest_pool_->join(); }

std::optional<ConfigStore::ConfigEntry> ConfigStore::cached_config(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = configs_.find(key);
  if (it == configs_.end()) return std::nullopt;
  // A copy, since another thread may erase the entry as soon as the lock is released.
  return it->second;
}

// Adds or replaces an entry and keeps `cached_bytes_` equal to the sum of the text sizes held.
// There is no order of eviction: when the new text does not fit, the whole cache is emptied. With
// a cap of 100, 70 held and 40 arriving, the 70 go and 40 remain.
void ConfigStore::cache_config(std::string_view key, ConfigEntry entry) {
  std::lock_guard lock(mutex_);
  if (auto it = configs_.find(key); it != configs_.end()) {
    // The old text leaves the count before the fit is tested, otherwise replacing a large entry by
    // one of the same size could empty the cache for nothing.
    cached_bytes_ -= it->second.text.size();
    configs_.erase(it);
  }
  // Taken before the entry is moved into the map, as the size of a moved-from string can no longer
  // be relied on.
  const std::uint64_t size = entry.text.size();
  if (cached_bytes_ + size > kConfigCacheBytes) {
    configs_.clear();
    cached_bytes_ = 0;
  }
  // A text larger than the whole cap is not kept at all, and the cache is then left empty.
  if (size <= kConfigCacheBytes) {
    configs_.emplace(std::string(key), std::move(entry));
    cached_bytes_ += size;
  }
}

void ConfigStore::drop_config(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = configs_.find(key); it != configs_.end()) {
    cached_bytes_ -= it->second.text.size();
    configs_.erase(it);
  }
}

std::optional<ConfigStore::LoginEntry> ConfigStore::cached_login(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = logins_.find(key);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

void ConfigStore::cache_login(std::string_view key, LoginEntry entry) {
  std::lock_guard lock(mutex_);
  logins_.insert_or_assign(std::string(key), std::move(entry));
}

void ConfigStore::drop_login(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = logins_.find(key); it != logins_.end()) logins_.erase(it);
}

std::uint64_t ConfigStore::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return cached_bytes_;
}

// None for a missing path and for anything that is not a regular file. stat follows links, so a
// link to a regular file gives the fingerprint of its target.
std::optional<FileFingerprint> fingerprint_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fingerprint_from(st);
}

// The first field of the error is true only when the file is missing, which lets a caller tell
// "not there" from "there but not readable". A link as the file is refused.
std::expected<StoreRead, StoreError> read_file_blocking(const std::filesystem::path& path,
                                                        std::uint64_t limit) {
  auto read = read_file_bounded(path.string(), limit, FileLinks::Refuse);
  if (!read)
    return std::unexpected(
        StoreError{read.error().fault == FileReadFault::Missing, read.error().text()});
  return StoreRead{fingerprint_from(read->status), std::move(read->bytes)};
}

// Walks the path from its root and makes each missing part with mode 0700; parts that exist keep
// the mode they have. For "/a/b/c" it tries "/a", "/a/b" and "/a/b/c".
std::expected<void, std::string> create_directories_0700(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // The root, dot parts and the empty part after a trailing slash only extend `current`; there
    // is nothing to make for them.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (auto made = make_directory_durably(current, 0700); !made && made.error() != EEXIST)
      return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(made.error())));
  }
  // EEXIST was accepted above, and a plain file gives it as well, so the final path is checked to
  // be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{}: not a directory", dir.string()));
  return {};
}

// Replaces the file's content by way of a temporary file beside it, making missing parent
// directories first. An error is only text: callers log it or turn it into a plain failure.
std::expected<void, std::string> write_file_blocking(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (auto made = create_directories_0700(dir); !made) return made;
  std::string name = path.filename().string();
  // Leading dots are removed because the temporary name adds its own: ".x" becomes
  // ".x.<random>.tmp", not "..x.<random>.tmp". A name made of dots alone becomes empty. The random
  // part keeps two writers of one path from sharing a temporary file.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size()
                                                                 : name.find_first_not_of('.'));
  const std::filesystem::path tmp = dir / fmt::format(".{}.{}.tmp", name, random_hex(6));
  if (auto written = write_file_durably(path, tmp, bytes, 0600); !written) {
    if (!written.error().temp_removed) log::debug(kLog, "could not remove {}", tmp.string());
    return std::unexpected(errno_text(written.error().error));
  }
  return {};
}

// A missing file is an outcome of its own, not a failure; save_blocking depends on this, since
// usually there is no file of the other format to remove.
RemoveOutcome remove_file_blocking(const std::filesystem::path& path) {
  const auto removed = remove_file_durably(path);
  if (removed) return RemoveOutcome::Removed;
  return removed.error() == ENOENT ? RemoveOutcome::Missing : RemoveOutcome::Failed;
}

Task<std::optional<FileFingerprint>> stored_file_fingerprint(ConfigStore& store,
                                                             std::filesystem::path path) {
  return run_quick_job(
      store.runtime(), [path] { return fingerprint_of(path); }, std::optional<FileFingerprint>());
}

Task<bool> is_stored_file(ConfigStore& store, std::filesystem::path path) {
  return run_quick_job(
      store.runtime(), [path] { return fingerprint_of(path).has_value(); }, false);
}

Task<std::expected<StoreRead, StoreError>> store_read(ConfigStore& store,
                                                      std::filesystem::path path) {
  using R = std::expected<StoreRead, StoreError>;
  // The read limit is the largest stored file. A lost job reports "not missing", so that it cannot
  // pass for an absent file.
  return run_blocking_job(
      store.runtime(), store.runtime().pool,
      [path] { return read_file_blocking(path, kMaxStoredFile); },
      R(std::unexpect, StoreError{false, std::string(kLost)}));
}

Task<std::expected<void, std::string>> store_write(ConfigStore& store, std::filesystem::path path,
                                                   std::string bytes) {
  using R = std::expected<void, std::string>;
  return run_blocking_job(
      store.runtime(), store.runtime().pool,
      [path, bytes = std::move(bytes)] { return write_file_blocking(path, bytes); },
      R(std::unexpect, std::string(kLost)));
}

Task<RemoveOutcome> store_remove(ConfigStore& store, std::filesystem::path path) {
  return run_blocking_job(
      store.runtime(), store.runtime().pool, [path] { return remove_file_blocking(path); },
      RemoveOutcome::Failed);
}

// Tries a real write instead of reading permission bits, which say nothing of a read-only mount.
// The directory is made if it is missing, so asking has a side effect.
Task<bool> store_writable(ConfigStore& store, std::filesystem::path directory) {
  return run_blocking_job(
      store.runtime(), store.runtime().pool,
      [directory] {
        if (!create_directories_0700(directory)) return false;
        const std::filesystem::path probe = directory / ".tmp_hc";
        // The probe has a fixed name and is truncated on each call, so repeated checks reuse one
        // file; O_NOFOLLOW makes the check fail when a link has that name.
        const int fd =
            ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        return ::close(fd) == 0;
      },
      false);
}

namespace {

// The marker file's modification time holds the creation time. Without a marker, the older of the
// TEXT and YAML files is the best estimate; none means that the key has neither marker nor
// configuration.
std::optional<std::chrono::system_clock::time_point> created_time_blocking(
    const StoreLayout& layout, std::string_view key) {
  if (auto t = mtime_of(side_file_path(layout, key, "created"))) return t;
  std::optional<std::chrono::system_clock::time_point> earliest;
  for (bool yaml : {false, true})
    if (auto t = mtime_of(config_file_name(layout, key, yaml)))
      if (!earliest || *t < *earliest) earliest = t;
  return earliest;
}

// Saves a configuration in a fixed order: note the creation time, drop the cache entry, write the
// new file, remove the file of the other format, set the marker, fill the cache. False means the
// save did not go through; trouble with the marker does not make it fail.
bool save_blocking(ConfigStore& store, const std::string& key, const std::string& text,
                   config::ConfigFormat format) {
  const StoreLayout& layout = store.layout();
  if (layout.mode == StatefulMode::Disabled) return false;
  // Only what reads back is saved: no configuration file outgrows the reader's limit.
  if (text.size() > kMaxStoredText) {
    log::error(kLog, "could not save the configuration for {}: longer than {} bytes", key,
               kMaxStoredText);
    return false;
  }
  // Must come before the write: without a marker the time is taken from the configuration files,
  // and the write gives the file a new modification time.
  auto created = created_time_blocking(layout, key);
  // Dropped before the file changes, so a save that fails leaves no cached text behind and the
  // next load goes to the disk.
  store.drop_config(key);
  const bool yaml = format == config::ConfigFormat::Yaml;
  const auto path = config_file_name(layout, key, yaml);
  const std::string bytes = layout.mode == StatefulMode::Hash ? encode_stored_config(text) : text;
  if (auto written = write_file_blocking(path, bytes); !written) {
    log::error(kLog, "could not save the configuration for {}: {}", key, written.error());
    return false;
  }
  // Called at the one moment when the files of both formats can exist side by side.
  if (store.after_write_hook) store.after_write_hook();
  // Only one format may remain. open_config tries TEXT first, so a leftover TEXT file would hide a
  // YAML configuration just saved; if the old file cannot be removed, the new one is withdrawn and
  // the save fails.
  if (remove_file_blocking(config_file_name(layout, key, !yaml)) == RemoveOutcome::Failed) {
    remove_file_blocking(path);
    return false;
  }
  const auto marker = side_file_path(layout, key, "created");
  // O_EXCL makes this succeed only for the first marker. On later saves the open fails, the block
  // is skipped and the original creation time stays.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A new configuration was created when its file was written, not a clock tick later.
    if (!created) created = mtime_of(path);
    if (created) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(created->time_since_epoch()).count();
      // Leaves the access time alone and sets the modification time, split from nanoseconds:
      // 1700000000250000000 becomes 1700000000 seconds and 250000000 nanoseconds.
      const timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
      if (::futimens(fd, times) != 0)
        log::debug(kLog, "could not keep the creation time of {} {}: {}", key, marker.string(),
                   errno_text(errno));
    }
    // The marker's date is the configuration's creation time: on disk with the save.
    (void)::fsync(fd);
    ::close(fd);
    (void)sync_directory(marker.parent_path());
  }
  // The plain text is cached, not the encoded bytes, so a hit in hash mode saves the decoding too.
  // Without a fingerprint nothing is cached, and the save still counts.
  if (auto fp = fingerprint_of(path))
    store.cache_config(key, ConfigStore::ConfigEntry{text, format, *fp});
  return true;
}

// The login file is the program's own: a link there is refused like any other non-file.
LoginLookup read_login_blocking(ConfigStore& store, const std::string& key) {
  const auto path = side_file_path(store.layout(), key, "lock");
  auto file = open_file_for_reading(path.string(), kMaxLoginFile, FileLinks::Refuse);
  if (!file) {
    // Only a missing file means that the key has no login. Every other fault gives Invalid, so a
    // caller can tell an unreadable login from an absent one.
    if (file.error().fault == FileReadFault::Missing) {
      store.drop_login(key);
      return {LoginLookup::Kind::None, {}};
    }
    return {LoginLookup::Kind::Invalid, {}};
  }
  const FileFingerprint now = fingerprint_from(file->status());
  // The file is opened before the cache is asked, so a record whose file was removed or replaced
  // by another program is not served from memory.
  if (auto cached = store.cached_login(key);
      cached && cached->fingerprint == now && file_time_check(now))
    return {LoginLookup::Kind::Record, cached->record};
  auto bytes = file->read_all(kMaxLoginFile);
  if (!bytes) return {LoginLookup::Kind::Invalid, {}};
  auto record = parse_login(*bytes);
  if (!record) return {LoginLookup::Kind::Invalid, {}};
  store.cache_login(key, ConfigStore::LoginEntry{*record, now});
  return {LoginLookup::Kind::Record, *record};
}

// The largest configuration file of the layout's mode: the decoder's limit as the encoder
// writes it, or the text itself.
std::uint64_t config_file_limit(const StoreLayout& layout) {
  return layout.mode == StatefulMode::Hash ? kMaxStoredFile : kMaxStoredText;
}

// The key's configuration file, opened: the fingerprint and the bytes then come from the file
// that was found, even when its name is removed or replaced meanwhile.
struct OpenedConfig {
  OpenedFile file;
  config::ConfigFormat format = config::ConfigFormat::Text;
  FileFingerprint fingerprint;
};

// None when the key has no configuration; an error when a file is there but cannot be read
// (or is larger than any the store writes). A configuration may be a link to its file (one an
// administrator placed), followed like any path.
std::expected<std::optional<OpenedConfig>, std::monostate> open_config(const StoreLayout& layout,
                                                                       const std::string& key) {
  // TEXT is looked at again when neither was there: a save that turns YAML into TEXT writes
  // the TEXT file before it removes the YAML one, so a key saved meanwhile is found.
  for (bool yaml : {false, true, false}) {
    const auto path = config_file_name(layout, key, yaml);
    auto file = open_file_for_reading(path.string(), config_file_limit(layout), FileLinks::Follow);
    if (!file) {
      // Not there, or not a file that could hold a configuration.
      const FileReadFault fault = file.error().fault;
      if (fault == FileReadFault::Missing || fault == FileReadFault::NotRegular) continue;
      return std::unexpected(std::monostate{});
    }
    // Taken from the open file rather than from the path, so it belongs to the bytes that are read
    // later.
    const FileFingerprint fingerprint = fingerprint_from(file->status());
    return OpenedConfig{std::move(*file),
                        yaml ? config::ConfigFormat::Yaml : config::ConfigFormat::Text,
                        fingerprint};
  }
  return std::nullopt;
}

// Finds the key's configuration on disk and returns its text, from the cache when the entry still
// fits the file. ConfigUnreadable is kept apart from NoConfig so that a damaged or inaccessible
// file is not mistaken for a key never saved.
StoredLookup load_blocking(ConfigStore& store, const std::string& key) {
  const StoreLayout& layout = store.layout();
  if (layout.mode == StatefulMode::Disabled) return NoConfig{};
  auto opened = open_config(layout, key);
  if (!opened) return ConfigUnreadable{};
  if (!*opened) {
    store.drop_config(key);
    return NoConfig{};
  }
  OpenedConfig& found = **opened;
  // A hit needs the same fingerprint, the same format and a file old enough; it saves the reading
  // and decoding but not the opening.
  if (auto cached = store.cached_config(key); cached && cached->fingerprint == found.fingerprint &&
                                              cached->format == found.format &&
                                              file_time_check(found.fingerprint))
    return StoredConfig{std::move(cached->text), cached->format};
  auto bytes = found.file.read_all(config_file_limit(layout));
  if (!bytes) return ConfigUnreadable{};
  std::optional<std::string> text;
  if (layout.mode == StatefulMode::Hash) {
    text = decode_stored_config(*bytes);
  } else if (utf8::is_valid(*bytes)) {
    // Simple mode stores the text as it is, so an administrator's own file may hold anything;
    // bytes that are not UTF-8 count as unreadable.
    text = std::move(*bytes);
  }
  if (!text) return ConfigUnreadable{};
  store.cache_config(key, ConfigStore::ConfigEntry{*text, found.format, found.fingerprint});
  return StoredConfig{std::move(*text), found.format};
}

}  // namespace

Task<bool> save_config(ConfigStore& store, std::string key, std::string text,
                       config::ConfigFormat format) {
  // The job holds the store by reference, so the store must outlive it; the key and the text are
  // moved into the job.
  return run_blocking_job(
      store.runtime(), store.runtime().pool,
      [&store, key = std::move(key), text = std::move(text), format] {
        return save_blocking(store, key, text, format);
      },
      false);
}

Task<std::optional<std::chrono::system_clock::time_point>> config_created_time(ConfigStore& store,
                                                                               std::string key) {
  return run_quick_job(
      store.runtime(),
      [&store, key = std::move(key)] { return created_time_blocking(store.layout(), key); },
      std::optional<std::chrono::system_clock::time_point>());
}

Task<bool> write_login(ConfigStore& store, std::string key, LoginRecord record) {
  return run_blocking_job(
      store.runtime(), store.runtime().pool,
      [&store, key = std::move(key), record = std::move(record)] {
        const auto path = side_file_path(store.layout(), key, "lock");
        // Same order as for a configuration: the old record leaves the cache before the write, so
        // a failed write cannot leave it there.
        store.drop_login(key);
        if (!write_file_blocking(path, login_json(record))) return false;
        if (auto fp = fingerprint_of(path))
          store.cache_login(key, ConfigStore::LoginEntry{record, *fp});
        return true;
      },
      false);
}

Task<RemoveOutcome> remove_login(ConfigStore& store, std::string key) {
  // Runs at the call itself, before the task is awaited. A read that comes before the removal may
  // cache the record again, but read_login_blocking opens the file first, so that entry is not
  // used once the file is gone.
  store.drop_login(key);
  return store_remove(store, side_file_path(store.layout(), key, "lock"));
}

Task<LoginLookup> read_login(ConfigStore& store, std::string key) {
  // A lost job answers Invalid, not None, so that a failure does not look like a key without a
  // login.
  return run_quick_job(
      store.runtime(), [&store, key = std::move(key)] { return read_login_blocking(store, key); },
      LoginLookup{LoginLookup::Kind::Invalid, {}});
}

Task<StoredLookup> load_stored_config(ConfigStore& store, std::string key) {
  return run_quick_job(
      store.runtime(), [&store, key = std::move(key)] { return load_blocking(store, key); },
      StoredLookup(ConfigUnreadable{}));
}

// Reads both files in one job, which saves a second trip to the pool. They are still two separate
// reads: a write by another request may fall between them.
Task<KeyFiles> read_login_and_config(ConfigStore& store, std::string key) {
  return run_quick_job(
      store.runtime(),
      [&store, key = std::move(key)] {
        LoginLookup login = read_login_blocking(store, key);
        return KeyFiles{std::move(login), load_blocking(store, key)};
      },
      KeyFiles{LoginLookup{LoginLookup::Kind::Invalid, {}}, StoredLookup(ConfigUnreadable{})});
}

// Writes all three members, with null for an absent user name or digest, because parse_login
// refuses a record in which one is left out.
std::string login_json(const LoginRecord& record) {
  nlohmann::json j = {{"access", record.access}, {"digest", nullptr}, {"username", nullptr}};
  if (record.digest) j["digest"] = *record.digest;
  if (record.username) j["username"] = *record.username;
  return j.dump();
}

// Accepts a record only when its parts agree. {"access":"public","digest":null,"username":null} is
// read; the same with "user" or "locked" is refused, as those modes need credentials. Unknown
// members are ignored.
std::optional<LoginRecord> parse_login(std::string_view bytes) {
  const nlohmann::json j = read_json(bytes);
  if (!j.is_object()) return std::nullopt;
  auto access = j.find("access");
  auto username = j.find("username");
  auto digest = j.find("digest");
  if (access == j.end() || !access->is_string() || username == j.end() || digest == j.end())
    return std::nullopt;
  if (!(username->is_string() || username->is_null()) ||
      !(digest->is_string() || digest->is_null()))
    return std::nullopt;
  LoginRecord r;
  r.access = access->get<std::string>();
  if (username->is_string()) r.username = username->get<std::string>();
  if (digest->is_string()) r.digest = digest->get<std::string>();
  if (r.access != "user" && r.access != "locked" && r.access != "public" && r.access != "disabled")
    return std::nullopt;
  // The two come as a pair: a name without a digest could not be checked, and a digest without a
  // name belongs to nobody.
  if (r.username.has_value() != r.digest.has_value()) return std::nullopt;
  if ((r.access == "user" || r.access == "locked") && !r.username) return std::nullopt;
  return r;
}

// Gives "pbkdf2_sha256$1000000$<salt>$<base64 of 32 bytes>", with a fresh 22-character salt, so
// hashing the same credential twice gives different texts.
std::string hash_password(std::string_view credential) {
  std::array<std::uint8_t, 22> raw{};
  system_env()->fill_random(raw);
  std::string salt;
  for (std::uint8_t b : raw) salt += kSaltAlphabet[b % kSaltAlphabet.size()];
  return fmt::format(
      "pbkdf2_sha256${}${}${}", kIterations, salt,
      base64_encode(pbkdf2_hmac(HmacHash::Sha256, credential, salt, kIterations, 32)));
}

// Repeats the derivation with the method, count and salt found in the digest and compares the
// results. Any malformed part gives false. The SHA-1 form is accepted here although hash_password
// does not make it.
bool verify_password(std::string_view credential, std::string_view digest) {
  std::string_view parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dollar = digest.find('$', at);
    if (dollar == std::string_view::npos) return false;
    parts[i] = digest.substr(at, dollar - at);
    at = dollar + 1;
  }
  parts[3] = digest.substr(at);
  HmacHash hash;
  if (parts[0] == "pbkdf2_sha256")
    hash = HmacHash::Sha256;
  else if (parts[0] == "pbkdf2_sha1")
    hash = HmacHash::Sha1;
  else
    return false;
  std::string_view count = parts[1];
  // One leading plus sign is allowed: "+1000" counts as 1000, while "+" alone is refused by the
  // next check.
  if (!count.empty() && count[0] == '+') count.remove_prefix(1);
  if (count.empty()) return false;
  std::uint64_t iterations = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return false;
    iterations = iterations * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    if (iterations > 0xFFFFFFFFu) return false;
  }
  // The library takes the count as an int; larger counts are not made by anyone in practice.
  if (iterations == 0 || iterations > 0x7FFFFFFF) return false;
  if (parts[3].find_first_of(" \t\r\n") != std::string_view::npos) return false;
  auto expected = base64_decode(parts[3]);
  // An empty hash would compare equal to every credential.
  if (!expected || expected->empty()) return false;
  // As many bytes are derived as the stored hash has, so digests with a hash length other than 32
  // can be verified too.
  const std::string derived = pbkdf2_hmac(hash, credential, parts[2],
                                          static_cast<std::uint32_t>(iterations), expected->size());
  return derived.size() == expected->size() &&
         CRYPTO_memcmp(derived.data(), expected->data(), expected->size()) == 0;
}

Task<std::string> hash_password_async(ConfigStore& store, std::string credential) {
  // A lost job gives the empty string, which is no digest: callers must check for it before
  // storing the result.
  return run_blocking_job(
      store.runtime(), store.digest_pool(),
      [credential = std::move(credential)] { return hash_password(credential); }, std::string());
}

Task<bool> verify_password_async(ConfigStore& store, std::string credential, std::string digest) {
  return run_blocking_job(
      store.runtime(), store.digest_pool(),
      [credential = std::move(credential), digest = std::move(digest)] {
        return verify_password(credential, digest);
      },
      false);
}

Task<bool> login_credentials_match(ConfigStore& store, std::optional<std::string> digest,
                                   std::string username, std::string password) {
  if (!digest) co_return false;
  // The digest covers the joined text "user:password", so it matches only if hash_password was
  // given the same form; a changed user name therefore needs a new digest.
  co_return co_await verify_password_async(store, username + ":" + password, std::move(*digest));
}

}  // namespace tidewing::app::serve
