// The task-local log capture of one notification run: while a capture is installed on the
// running thread, every event the logging facade builds is handed to it as well as to the
// sink. A run's capture travels with the run like its warnings list (see task.hpp), so two
// runs interleaved on one thread each see only their own events.
#pragma once

#include <functional>
#include <memory>

namespace tidewing::log {

struct Event;

using Capture = std::function<void(const Event&)>;
using CaptureHandle = std::shared_ptr<const Capture>;

// Installs `capture` in this thread's slot and returns what the slot held before.
CaptureHandle install_capture(CaptureHandle capture);
// Puts `previous` back into the slot.
void restore_capture(CaptureHandle previous);
// The capture installed on this thread (null when none).
const CaptureHandle& current_capture();

}  // namespace tidewing::log
