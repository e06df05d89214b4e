// The one reader of files: the stored configurations and logins of the server, the services'
// store, the icon cache and every other file of the program's own directories, and the files
// a URL or the command line names. The open never waits (a FIFO or a device at the path does
// not hold the thread), only a regular file is read (judged on the open descriptor, so a file
// swapped after a check is judged too), and a limit fixed before reading bounds what is taken:
// a file larger than the limit is refused before a byte is read, and one that grows past it
// while it is read is refused as well.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>

namespace tidewing {

enum class FileReadFault : std::uint8_t {
  Missing,     // no file at the path (ENOENT, ENOTDIR)
  NotRegular,  // a directory, FIFO, device, socket, or a link where links are refused
  TooLarge,    // more bytes than the limit
  Failed,      // any other failure of the open, the status or the read
};

struct FileReadError {
  FileReadFault fault = FileReadFault::Failed;
  int error = 0;  // errno where the system gave one
  // "not a regular file", "larger than the limit", or the system's text.
  std::string text() const;
};

enum class FileLinks : std::uint8_t {
  Follow,  // a symbolic link at the path is followed to its file
  Refuse,  // a symbolic link at the path is refused (files only the program writes)
};

// No limit: only for files the user names, whose size the caller checked before.
inline constexpr std::uint64_t kNoFileLimit = ~std::uint64_t{0};

// An opened regular file: its descriptor (closed with it) and its status.
class OpenedFile {
 public:
  OpenedFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();
  const struct stat& status() const { return status_; }
  // Every byte from the start, at most `limit`.
  std::expected<std::string, FileReadError> read_all(std::uint64_t limit);

 private:
  int fd_;
  struct stat status_;
};

// Opens `path` for reading without waiting; refuses anything but a regular file of at most
// `limit` bytes.
std::expected<OpenedFile, FileReadError> open_file_for_reading(const std::string& path,
                                                               std::uint64_t limit,
                                                               FileLinks links);

struct FileBytes {
  struct stat status;
  std::string bytes;
};

// open_file_for_reading, then read_all.
std::expected<FileBytes, FileReadError> read_file_bounded(const std::string& path,
                                                          std::uint64_t limit, FileLinks links);

}  // namespace tidewing
