// The per-thread warnings list: code anywhere below a delivery (service constructors, request
// builders) drops human-readable warnings with warning_push(); the runner collects them for
// the target. The slot is per thread and a delivery installs its own list around every
// resumption, so interleaved deliveries on one thread never mix their warnings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewing {

class WarningsList {
 public:
  // Appends `text` unless an equal text is already held.
  void push(std::string text);
  // Takes every text in push order, leaving the list empty.
  std::vector<std::string> take();
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

using WarningsHandle = std::shared_ptr<WarningsList>;

// Adds `text` to the list installed on this thread; dropped when none is installed.
void warning_push(std::string text);
// Installs `list` in this thread's slot and returns what the slot held before.
WarningsHandle install_warnings(WarningsHandle list);
// Puts `previous` back into the slot, releasing the installed list.
void restore_warnings(WarningsHandle previous);
// The list installed on this thread (null when none).
const WarningsHandle& current_warnings();

// install_warnings / restore_warnings as a pair.
class WarningsScope {
 public:
  explicit WarningsScope(WarningsHandle list) : previous_(install_warnings(std::move(list))) {}
  ~WarningsScope() { restore_warnings(std::move(previous_)); }
  WarningsScope(const WarningsScope&) = delete;
  WarningsScope& operator=(const WarningsScope&) = delete;

 private:
  WarningsHandle previous_;
};

}  // namespace tidewing
