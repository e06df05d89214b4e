/*
 * Walks the storage root through directory descriptors to list ids, add up sizes and delete stale
 * files. list_storage_uids chooses the id directories, and storage_scan goes through that choice,
 * comparing file times with one cut-off fixed at the start. Entries are examined relative to an
 * open parent, without following links below the root. What cannot be opened or examined is
 * skipped, so results cover only what was readable.
 */
#include "storage/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/store.hpp"

namespace tidewing::app {

namespace {

constexpr std::string_view kTarget = "tidewing::storage";
// Deeper trees are not walked for the size count: each level holds a descriptor open.
constexpr int kMaxSizeDepth = 64;

// Sole owner of a descriptor: a move leaves -1 behind, so it is closed once. -1 also stands for a
// failed open, which callers test through operator bool.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A directory below `parent`, never through a symbolic link.
Fd open_dir_at(int parent, const char* name) {
  return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names of a directory's entries in directory order ("." and ".." left out).
std::vector<std::string> entry_names(int dir_fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
  // caller's stays open. Both share one read position, hence the rewind before reading.
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return names;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::uint64_t tree_size(int dir_fd, int depth) {
  std::uint64_t total = 0;
  for (const auto& name : entry_names(dir_fd)) {
    struct stat st {};
    // Links are examined as themselves, so they are neither regular files nor directories here and
    // add nothing.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += std::uint64_t(st.st_size);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxSizeDepth) {
      if (Fd sub = open_dir_at(dir_fd, name.c_str())) total += tree_size(sub.get(), depth + 1);
    }
  }
  return total;
}

using Nanos = __int128;

// 128 bits are needed because an age near the 64-bit limit in seconds is multiplied by a billion.
// A cut-off before the epoch becomes 0: with now at 1000 s and an age of 86400 s, -85400 s turns
// into 0.
Nanos cutoff_nanos(std::chrono::seconds age, std::chrono::system_clock::time_point now) {
  const Nanos now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const Nanos cutoff = now_ns - Nanos(age.count()) * 1'000'000'000;
  return cutoff < 0 ? 0 : cutoff;
}

}  // namespace

std::vector<std::string> list_storage_uids(const std::filesystem::path& root,
                                           const std::vector<std::string>& filter) {
  std::vector<std::string> uids;
  // The root itself may be a link, as O_NOFOLLOW is left out here; it applies from the next level
  // down.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return uids;
  for (auto& name : entry_names(root_fd.get())) {
    if (!utf8::is_valid(name) || !is_store_namespace(name)) continue;
    if (!filter.empty() && std::find(filter.begin(), filter.end(), name) == filter.end()) continue;
    struct stat st {};
    if (::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    uids.push_back(std::move(name));
  }
  // Directory order is arbitrary, so sorting gives callers a stable result.
  std::sort(uids.begin(), uids.end());
  return uids;
}

std::uint64_t storage_size(const std::filesystem::path& root, const std::string& uid) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return 0;
  Fd dir = open_dir_at(root_fd.get(), uid.c_str());
  return dir ? tree_size(dir.get(), 0) : 0;
}

ScanResult storage_scan(std::chrono::seconds age, const std::filesystem::path& root,
                        const std::vector<std::string>& filter, bool remove,
                        std::chrono::system_clock::time_point now) {
  ScanResult result;
  const Nanos cutoff = cutoff_nanos(age, now);
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return result;
  for (const auto& uid : list_storage_uids(root, filter)) {
    // Creating the record before opening the directory keeps an id in the result even when it has
    // no stale files.
    std::vector<StaleFile>& records = result[uid];
    Fd dir = open_dir_at(root_fd.get(), uid.c_str());
    if (!dir) continue;
    const std::filesystem::path dir_path = root / uid;
    bool keep_dirs = false;

    // Each candidate: the directory it is in, its name there and the path shown.
    struct Candidate {
      int dir_fd;
      std::string name;
      std::string path;
    };
    // Candidates borrow the descriptors of `dir` and `tmp`, which stay open until the end of this
    // round. "cache.json" is listed without checking that it exists; the fstatat below drops it if
    // not.
    std::vector<Candidate> candidates{
        {dir.get(), "cache.json", (dir_path / "cache.json").string()}};
    Fd tmp = open_dir_at(dir.get(), "tmp");  // a linked "tmp" is not opened, so adds nothing
    if (tmp)
      for (auto& name : entry_names(tmp.get()))
        candidates.push_back({tmp.get(), name, (dir_path / "tmp" / name).string()});

    for (const auto& c : candidates) {
      struct stat st {};
      if (::fstatat(c.dir_fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      const Nanos mtime = Nanos(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      // A time equal to the cut-off is stale, so with age 0 a file stamped exactly now is
      // included.
      if (mtime > cutoff) continue;
      bool removed = false;
      if (remove) {
        if (::unlinkat(c.dir_fd, c.name.c_str(), 0) == 0) {
          removed = true;
          log::info(kTarget, "removed persistent file {}", c.path);
        } else {
          // errno is saved before logging, which could overwrite it.
          const std::error_code ec(errno, std::generic_category());
          log::error(kTarget, "could not remove persistent file {}: {}", c.path, ec.message());
          // One failed deletion leaves all of this id's directories in place.
          keep_dirs = true;
        }
      }
      // Stale files are recorded in a dry run and after a failed deletion too, with `removed`
      // false.
      records.push_back({c.path, removed});
    }
    // Fresh files do not set keep_dirs; they make the removal of their directory fail instead. The
    // inner directories go first, since the id's own directory can only be removed once they are
    // gone.
    if (remove && !keep_dirs) {
      // Each only when empty; a failure (not empty, not a directory) leaves it.
      ::unlinkat(dir.get(), "tmp", AT_REMOVEDIR);
      ::unlinkat(dir.get(), "var", AT_REMOVEDIR);
      ::unlinkat(root_fd.get(), uid.c_str(), AT_REMOVEDIR);
    }
  }
  return result;
}

}  // namespace tidewing::app
