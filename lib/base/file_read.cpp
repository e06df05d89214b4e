/*
 * Opens a file, checks through the descriptor that it is a regular one within a size limit, and
 * reads it whole. read_file_bounded chains the two steps, open_file_for_reading and then read_all,
 * and passes on the first error. Both steps apply the limit, since the file can grow between the
 * fstat and the last read.
 */
#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tidewing {

namespace {

// The first reservation: no more than the file says, and no more than this, since a file
// may shrink before it is read.
constexpr std::uint64_t kFirstReservation = 1 << 20;

FileReadError system_error(int e) {
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
  // either.
  return FileReadError{e == ENOENT || e == ENOTDIR ? FileReadFault::Missing : FileReadFault::Failed,
                       e};
}

}  // namespace

std::string FileReadError::text() const {
  switch (fault) {
    case FileReadFault::NotRegular:
      return "not a regular file";
    case FileReadFault::TooLarge:
      return "larger than the limit";
    default:
      return std::strerror(error);
  }
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileReadError> OpenedFile::read_all(std::uint64_t limit) {
  // One byte beyond the limit is enough to prove a file too large: with a limit of 10, a file
  // grown to 50 bytes is read up to 11 and then refused. kNoFileLimit is kept as it is, without
  // the addition.
  const std::uint64_t cap = limit == kNoFileLimit ? limit : limit + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(
      std::min({static_cast<std::uint64_t>(status_.st_size), limit, kFirstReservation})));
  char buf[65536];
  while (out.size() < cap) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    const ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return std::unexpected(FileReadError{FileReadFault::TooLarge, EFBIG});
  return out;
}

std::expected<OpenedFile, FileReadError> open_file_for_reading(const std::string& path,
                                                               std::uint64_t limit,
                                                               FileLinks links) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the file type is known only after the open.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // A link refused, or a socket: something other than a file stands there.
    if (errno == ELOOP || errno == ENXIO)
      return std::unexpected(FileReadError{FileReadFault::NotRegular, errno});
    return std::unexpected(system_error(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(system_error(e));
  }
  // The object owns fd from here on, so the error returns below close it too.
  OpenedFile file(fd, st);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadFault::NotRegular, 0});
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(FileReadError{FileReadFault::TooLarge, EFBIG});
  return file;
}

std::expected<FileBytes, FileReadError> read_file_bounded(const std::string& path,
                                                          std::uint64_t limit, FileLinks links) {
  auto file = open_file_for_reading(path, limit, links);
  if (!file) return std::unexpected(file.error());
  auto bytes = file->read_all(limit);
  if (!bytes) return std::unexpected(bytes.error());
  // The status dates from the open, so its st_size can differ from the number of bytes read if the
  // file changed in between.
  return FileBytes{file->status(), std::move(*bytes)};
}

}  // namespace tidewing
