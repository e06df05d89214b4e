/*
 * Keeps the current thread's warnings list in one thread-local slot, which install_warnings swaps
 * and restore_warnings puts back. The lists are shared handles guarded by their own mutex, so
 * several threads may push to the same one.
 */
#include "base/warnings.hpp"

#include <algorithm>
#include <utility>

namespace tidewing {

namespace {
thread_local WarningsHandle t_slot;
}

void WarningsList::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (std::find(texts_.begin(), texts_.end(), text) == texts_.end())
    texts_.push_back(std::move(text));
}

std::vector<std::string> WarningsList::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

std::vector<std::string> WarningsList::snapshot() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void warning_push(std::string text) {
  if (const WarningsHandle& list = t_slot) list->push(std::move(text));
}

WarningsHandle install_warnings(WarningsHandle list) {
  return std::exchange(t_slot, std::move(list));
}

void restore_warnings(WarningsHandle previous) { t_slot = std::move(previous); }

// The reference is to the slot itself, so a later install or restore changes what it shows.
const WarningsHandle& current_warnings() { return t_slot; }

}  // namespace tidewing
