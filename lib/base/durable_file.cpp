/*
 * Makes changes to directory entries through system calls and reports a failure as the errno of
 * the step that failed. Creating, replacing or removing an entry comes first, and the directory
 * that holds it then goes to sync_directory, so an error can also come back when the change is
 * already visible. sync_directory tells the observer about a directory once its sync has succeeded
 * or the file system has answered EINVAL.
 */
#include "base/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tidewing {

namespace fs = std::filesystem;

namespace {

// A bare name such as "a.txt" has no parent path, and opening an empty path would fail, so "."
// stands in.
fs::path directory_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that takes nothing would repeat for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::function<void(const fs::path&)>& directory_sync_observer() {
  static std::function<void(const fs::path&)> observer;
  return observer;
}

std::expected<void, int> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  int error = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  if (const auto& observe = directory_sync_observer()) observe(dir);
  return {};
}

std::expected<void, DurableWriteError> write_file_durably(const fs::path& path,
                                                          const fs::path& temp,
                                                          std::string_view bytes, mode_t mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Nothing is unlinked here: with O_EXCL, whatever already stands at `temp` belongs to someone
  // else.
  if (fd < 0) return std::unexpected(DurableWriteError{errno});
  int error = write_all(fd, bytes);
  // The sync must come before the rename, or a power cut could leave `path` naming incomplete
  // data.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) return std::unexpected(DurableWriteError{error, ::unlink(temp.c_str()) == 0});
  // Renamed: the new file is in place whatever the sync answers.
  if (auto synced = sync_directory(directory_of(path)); !synced)
    return std::unexpected(DurableWriteError{synced.error()});
  return {};
}

std::expected<void, int> remove_file_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return sync_directory(directory_of(path));
}

std::expected<void, int> make_directory_durably(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return std::unexpected(errno);
  // Unnormalised, "a/b/" would have the parent "a/b", and the new directory would be synced
  // instead of "a", which holds its entry.
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // "a/b/" names "a/b"
  return sync_directory(directory_of(normal));
}

}  // namespace tidewing
