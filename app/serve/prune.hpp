// The server's periodic clean-up: persistent storage of the services older than the storage
// age, logins (`.lock` files) that have stayed without a configuration for longer than the
// login age, and temporary files that writes of the configuration store cut short left. One pass at
// start-up, then one `interval` after each pass ended or was abandoned at its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/task.hpp"
#include "http/platform.hpp"
#include "serve/codec.hpp"
#include "serve/settings.hpp"

namespace tidewing::runtime {
struct RuntimeImpl;
}

namespace tidewing::app::serve {

struct PruneJob {
  PruneSettings schedule;
  StoreLayout layout;
  std::optional<std::filesystem::path> storage_dir;
  // For tests: runs after a lock file was removed, before the configuration names are looked
  // at again.
  std::function<void(const std::filesystem::path& lock)> after_remove;
};

// A temporary file of the configuration store's writer that is this old is one that no write
// holds: a write keeps its file only from creating it to renaming it, which is writing one
// configuration (bounded by the request body limit) and one sync, seconds on the slowest disk,
// and the modification time moves with every write into it. An hour leaves room for a disk
// stalled far beyond that and for clocks of machines sharing the directory.
inline constexpr std::int64_t kStaleTempSeconds = 3600;

struct PruneCounts {
  std::uint64_t storage_files = 0;
  std::uint64_t logins = 0;
  std::uint64_t temp_files = 0;  // stale temporary files of the configuration store
};

// Removes the temporary files of the configuration store that no write holds any more, as
// each pass does; the number removed. Synchronous.
std::uint64_t sweep_stale_temps(const StoreLayout& layout,
                                std::chrono::system_clock::time_point now);
// The sweep on the blocking pool: the server's one clean-up at start-up when the periodic
// clean-up is off, so that what writes cut short before does not stay for good.
Task<void> sweep_once(runtime::RuntimeImpl& runtime, StoreLayout layout);

// One pass, synchronous (run on the blocking pool); none when the deadline passed before it
// was done (what it removed stays removed).
std::optional<PruneCounts> prune_pass(const PruneJob& job,
                                      std::chrono::system_clock::time_point now,
                                      std::chrono::steady_clock::time_point deadline);
// One pass under the job's deadline, with its log lines; none when it was abandoned.
Task<std::optional<PruneCounts>> prune_once(runtime::RuntimeImpl& runtime,
                                            std::shared_ptr<const PruneJob> job);
// Waits the interval between passes; false when the task is to end (the server stops).
using PruneWait = std::function<Task<bool>(std::chrono::seconds interval)>;
// One pass at once, then one after each interval, until `wait` says to end.
Task<void> prune_task(runtime::RuntimeImpl& runtime, PruneWait wait,
                      std::shared_ptr<const PruneJob> job);

}  // namespace tidewing::app::serve
