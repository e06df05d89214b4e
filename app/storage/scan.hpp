// The walker of the persistent storage directory: one directory per service instance, named
// by its storage id, holding "cache.json", a "tmp" directory of files and a "var" directory.
// Used by `tidewing storage` and by the server's periodic clean-up.
//
// Nothing below the root is reached through a symbolic link: every directory is opened
// relative to its parent without following links, and files are removed relative to their
// opened directory, so a link planted in the tree never leads the walker outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tidewing::app {

struct StaleFile {
  std::string path;
  bool removed = false;
  bool operator==(const StaleFile&) const = default;
};

// Scanned storage ids in byte order, each with its stale files.
using ScanResult = std::map<std::string, std::vector<StaleFile>>;

// The storage ids directly under `root`: directories (not links to them) whose names are
// valid UTF-8 storage ids; only those in `filter` when it is not empty. Sorted; empty when
// the root cannot be read.
std::vector<std::string> list_storage_uids(const std::filesystem::path& root,
                                           const std::vector<std::string>& filter);

// The bytes of the regular files below root/uid, links not followed.
std::uint64_t storage_size(const std::filesystem::path& root, const std::string& uid);

// Files whose modification time is not later than now - `age` are stale: "cache.json" and
// the files of "tmp". With `remove` they are deleted, and then "tmp", "var" and the id's
// directory too where they are left empty.
ScanResult storage_scan(
    std::chrono::seconds age, const std::filesystem::path& root,
    const std::vector<std::string>& filter, bool remove,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tidewing::app
