/*
 * Deletes files that have outlived their use: old service storage, temporary files left by
 * interrupted writes, and logins without a configuration. prune_pass does the file work
 * synchronously, prune_once puts it on the blocking pool under a deadline, and prune_task repeats
 * that until its wait says stop. sweep_stale_temps is a smaller way in that shares the folder
 * listing, the name test and the age test. Nothing is remembered between passes: each lists the
 * folders afresh, so whatever an abandoned pass left is found by the next.
 */
#include "serve/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "serve/blocking.hpp"
#include "serve/http.hpp"
#include "serve/store.hpp"
#include "storage/scan.hpp"

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kServe = "tidewing::serve";
constexpr std::string_view kStore = "tidewing::serve::store";

// An empty text passes, so callers check or fix the length themselves. Upper-case digits are
// refused.
bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The whole listing is read before it is returned, so callers can delete files while looping over
// it without disturbing readdir. A folder that cannot be opened looks like an empty one.
std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// In the hash mode the two digits of the subfolder are not part of the stem, which is the 54
// digits of the file name alone. The other modes use the same key rule as reject_path_key in the
// router.
bool stem_accepted(StatefulMode mode, std::string_view stem) {
  if (mode == StatefulMode::Hash) return stem.size() == 54 && lower_hex(stem);
  return is_valid_key(stem);
}

bool has_configuration(const std::filesystem::path& dir, const std::string& stem,
                       StatefulMode mode) {
  // Both extensions are tried, since a configuration in either format keeps its login alive.
  for (bool yaml : {false, true})
    if (fingerprint_of(dir / (stem + "." + std::string(config_extension(mode, yaml))))) return true;
  return false;
}

// A temporary file of the store's writer: "." + a file name of the store without its leading
// dots + "." + 12 lower-case hexadecimal digits + ".tmp".
bool is_store_temp_name(StatefulMode mode, std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandom = 12;
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kSuffix.size());
  if (name.size() < kRandom + 1 || name[name.size() - kRandom - 1] != '.' ||
      !lower_hex(name.substr(name.size() - kRandom)))
    return false;
  // For ".k.cfg.0123456789ab.tmp" the text is now "k.cfg.0123456789ab", 18 characters with the
  // separating dot at index 5; dropping 13 leaves "k.cfg", which splits into stem "k" and
  // extension "cfg".
  name.remove_suffix(kRandom + 1);  // the file name written, such as "k.cfg" or "k.lock"
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension != "lock" && extension != config_extension(mode, false) &&
      extension != config_extension(mode, true))
    return false;
  return stem_accepted(mode, name.substr(0, dot));
}

// Removes a temporary file that no write holds any more; true when it was removed.
bool remove_stale_temp(const std::filesystem::path& path, std::int64_t now_s) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link with a fitting name is left alone, as is
  // anything else that is not a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A modification time in the future gives a negative age, which counts as fresh. At exactly 3600
  // seconds the file goes.
  if (now_s - st.st_mtim.tv_sec < kStaleTempSeconds) return false;
  if (::unlink(path.c_str()) != 0) {
    // ENOENT means something else removed the file first, which is no error but is not counted
    // here either.
    if (errno != ENOENT)
      log::error(kStore, "could not remove stale temporary file {}: {}", path.string(),
                 std::strerror(errno));
    return false;
  }
  log::info(kStore, "removed stale temporary file: {}", path.string());
  return true;
}

// The folders that hold the store's files: the configuration folder, or in the hash mode its
// two-digit subfolders.
std::vector<std::filesystem::path> store_dirs(const StoreLayout& layout) {
  std::vector<std::filesystem::path> dirs;
  if (layout.mode != StatefulMode::Hash) {
    dirs.push_back(layout.config_dir);
    return dirs;
  }
  for (const auto& name : entries_of(layout.config_dir)) {
    // "0a" is taken, while "0A" and "abc" are passed over; the lstat below also keeps a link to a
    // folder from being entered.
    if (name.size() != 2 || !lower_hex(name)) continue;
    struct stat st {};
    const auto dir = layout.config_dir / name;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(dir);
  }
  return dirs;
}

// Removes the login `.{stem}.lock` in `dir` when it is older than the login age and has no
// configuration; true when it was removed.
bool prune_login(const PruneJob& job, const std::filesystem::path& dir, const std::string& stem,
                 std::int64_t now_s) {
  const StatefulMode mode = job.layout.mode;
  if (!stem_accepted(mode, stem)) return false;
  const auto lock = dir / ("." + stem + ".lock");
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Clamped before the unsigned comparison below: a lock dated 5 seconds ahead would otherwise
  // turn from -5 into a huge age and be removed at once.
  const std::int64_t age = std::max<std::int64_t>(0, now_s - st.st_mtim.tv_sec);
  if (static_cast<std::uint64_t>(age) < job.schedule.login_age_seconds) return false;
  if (has_configuration(dir, stem, mode)) return false;
  // Kept so that a configuration saved meanwhile gets its login back.
  auto kept = read_file_blocking(lock, kMaxLoginFile);
  if (::unlink(lock.c_str()) != 0) {
    log::error(kStore, "could not prune stale unused login {}: {}", stem, std::strerror(errno));
    return false;
  }
  if (job.after_remove) job.after_remove(lock);
  // A configuration may have been saved between the first check and the unlink, so the names are
  // looked at again. If one is there the login is written back and not counted as pruned.
  if (kept && has_configuration(dir, stem, mode)) {
    // O_EXCL makes the open fail when a new lock file has appeared meanwhile, so the older bytes
    // never overwrite a newer login.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, kept->bytes.data(), kept->bytes.size());
      ::fsync(fd);
      ::close(fd);
    }
    return false;
  }
  log::info(kStore, "pruned stale unused login: {}", stem);
  return true;
}

// Whole seconds since the epoch, the unit of st_mtim.tv_sec, so the two can be subtracted.
std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<PruneCounts> prune_pass(const PruneJob& job,
                                      std::chrono::system_clock::time_point now,
                                      std::chrono::steady_clock::time_point deadline) {
  const auto late = [&] { return std::chrono::steady_clock::now() >= deadline; };
  PruneCounts counts;
  if (job.storage_dir) {
    // The age is capped at 2^62 - 1 before the cast, so a huge setting cannot become a negative
    // duration. The scan is not interrupted by the deadline, which is first looked at once it
    // returns.
    const ScanResult scan =
        storage_scan(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                         job.schedule.storage_age_seconds, 0x7FFFFFFFFFFFFFFFull / 2))),
                     *job.storage_dir, {}, true, now);
    for (const auto& [uid, files] : scan)
      for (const auto& f : files) counts.storage_files += f.removed ? 1 : 0;
  }
  if (late()) return std::nullopt;
  const StatefulMode mode = job.layout.mode;
  // Without a configuration store there are no folders to walk, but the storage files already
  // removed are still reported.
  if (mode == StatefulMode::Disabled) return counts;
  const auto now_s = seconds_of(now);
  for (const auto& dir : store_dirs(job.layout)) {
    for (const auto& name : entries_of(dir)) {
      if (late()) return std::nullopt;
      if (is_store_temp_name(mode, name)) {
        counts.temp_files += remove_stale_temp(dir / name, now_s) ? 1 : 0;
        continue;
      }
      // Six is the leading dot plus ".lock", so the length below cannot wrap. For ".k.lock", 7
      // characters long, it is 1 and the stem is "k".
      if (name.size() < 6 || name[0] != '.' || !name.ends_with(".lock")) continue;
      counts.logins += prune_login(job, dir, name.substr(1, name.size() - 6), now_s) ? 1 : 0;
    }
  }
  // Work that finished but overran on its last file is also reported as abandoned.
  if (late()) return std::nullopt;
  return counts;
}

std::uint64_t sweep_stale_temps(const StoreLayout& layout,
                                std::chrono::system_clock::time_point now) {
  // Returns before the folders are listed when no store is in use. Unlike prune_pass, the sweep
  // has no deadline and runs to its end.
  if (layout.mode == StatefulMode::Disabled) return 0;
  std::uint64_t removed = 0;
  const auto now_s = seconds_of(now);
  for (const auto& dir : store_dirs(layout))
    for (const auto& name : entries_of(dir))
      if (is_store_temp_name(layout.mode, name))
        removed += remove_stale_temp(dir / name, now_s) ? 1 : 0;
  return removed;
}

Task<void> sweep_once(runtime::RuntimeImpl& runtime, StoreLayout layout) {
  // The job carries its own layout, because it runs on a pool thread.
  auto sweep = [layout = std::move(layout)] {
    return sweep_stale_temps(layout, std::chrono::system_clock::now());
  };
  (void)co_await run_blocking_job(runtime, runtime.pool, std::move(sweep), std::uint64_t{0});
}

Task<std::optional<PruneCounts>> prune_once(runtime::RuntimeImpl& runtime,
                                            std::shared_ptr<const PruneJob> job) {
  const auto timeout = job->schedule.timeout;
  // The deadline is set before the job is queued, so time spent waiting for a pool thread counts
  // against it. The steady clock keeps changes of the wall clock from moving it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The outer optional is empty when the job was lost, the inner one when the pass ran out of
  // time. Capturing the shared pointer keeps the job's settings alive for as long as the closure
  // exists.
  auto pass = [job, deadline]() -> std::optional<std::optional<PruneCounts>> {
    return prune_pass(*job, std::chrono::system_clock::now(), deadline);
  };
  // A lost job counts like an abandoned pass.
  const auto done = co_await run_blocking_job(runtime, runtime.pool, std::move(pass),
                                              std::optional<std::optional<PruneCounts>>());
  if (!done || !*done) {
    log::warn(kServe, "pruning did not complete within {}s", timeout.count());
    co_return std::nullopt;
  }
  log::info(kServe, "pruned {} persistent storage file(s) and {} unused login(s)",
            (**done).storage_files, (**done).logins);
  co_return **done;
}

Task<void> prune_task(runtime::RuntimeImpl& runtime, PruneWait wait,
                      std::shared_ptr<const PruneJob> job) {
  // The pass is awaited before the wait begins, so passes of one task never overlap. Its result is
  // dropped: an abandoned pass does not end the loop.
  for (;;) {
    (void)co_await prune_once(runtime, job);
    // Awaited apart from the loop's condition: g++ 12 miscompiles a co_await there.
    const bool again = co_await wait(job->schedule.interval);
    if (!again) break;
  }
}

}  // namespace tidewing::app::serve
