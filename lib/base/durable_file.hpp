// Files that survive a power cut once a call has returned: the atomic replacement through a
// temporary file, the removal and the new directory each end with a sync of the directory
// that holds the changed entry, since syncing a file's data does not record its name. The
// configuration store of the server and the file operations of the runtime both write
// through these.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tidewing {

struct DurableWriteError {
  int error = 0;             // errno of the first failure
  bool temp_removed = true;  // false when the temporary file could not be removed again
};

// Creates `temp` (never an existing file or a link), writes the bytes, syncs and closes it,
// renames it onto `path` and syncs the directory of `path`. On a failure before the rename
// the temporary file is removed; the error is the first one met.
std::expected<void, DurableWriteError> write_file_durably(const std::filesystem::path& path,
                                                          const std::filesystem::path& temp,
                                                          std::string_view bytes, mode_t mode);

// Removes the file and syncs its directory; the error is errno (ENOENT when there was none).
std::expected<void, int> remove_file_durably(const std::filesystem::path& path);

// Creates one directory and syncs its parent; the error is errno (EEXIST when it was there).
std::expected<void, int> make_directory_durably(const std::filesystem::path& dir, mode_t mode);

// Syncs a directory, so that the entries created, renamed or removed in it are on disk. A
// file system that cannot sync directories (EINVAL) counts as done.
std::expected<void, int> sync_directory(const std::filesystem::path& dir);

// For tests: called with each directory just synced. Not for concurrent change.
std::function<void(const std::filesystem::path&)>& directory_sync_observer();

}  // namespace tidewing
