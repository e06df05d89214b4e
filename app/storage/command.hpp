// `tidewing storage [list|prune|clear] [UID|URL ...]`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/task.hpp"
#include "cli/grammar.hpp"
#include "core/registry.hpp"
#include "http/platform.hpp"
#include "logging.hpp"

namespace tidewing::app {

enum class StorageAction { List, Prune, Clear };

struct StorageWords {
  StorageAction action = StorageAction::List;
  std::vector<std::string> url_words;
  std::vector<std::string> uid_words;  // lower-cased
};

// The action word (when the first word is one) and the URL and storage id words.
StorageWords read_storage_words(const std::vector<std::string>& words);

// The configured targets that use one storage id, as the listing shows them.
struct StorageTarget {
  std::string redacted_url;
  std::vector<std::string> tags;
};
struct StorageGroup {
  std::string uid;
  std::vector<StorageTarget> targets;
};

// "512.00B", "1.50KB" ... "TB".
std::string storage_size_text(std::uint64_t bytes);

// The listing and the clean-up over `root`, given the configured targets grouped by storage
// id (in first-seen order) and whether --tag was given.
void storage_list(const StorageWords& words, const std::vector<StorageGroup>& groups, bool tagged,
                  const std::filesystem::path& root, Output& out);
void storage_prune(const StorageWords& words, const std::vector<StorageGroup>& groups, bool tagged,
                   std::int64_t prune_days, bool dry_run, const std::filesystem::path& root,
                   Output& out);

// The configured targets that have a storage id, grouped by it in first-seen order: those of
// the URL words, else of the configured sources, selected by --tag; with storage id words,
// only the targets whose id is among them.
Task<std::vector<StorageGroup>> configured_storage_groups(const StorageWords& words,
                                                          const Opts& opts, const Env& env,
                                                          PlatformHandle platform,
                                                          CustomServices custom = {});

// The command: exit code 0, or 2 for a negative --storage-prune-days.
Task<int> run_storage(std::vector<std::string> words, const Opts& opts, const Env& env,
                      PlatformHandle platform, Output& out, CustomServices custom = {});

}  // namespace tidewing::app
