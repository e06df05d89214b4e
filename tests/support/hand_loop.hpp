// A hand-turned event loop for tests of suspension: awaiting Yield{loop} parks the coroutine
// until a turn of the loop resumes it (through Resumer, as a runtime would).
#pragma once

#include <coroutine>
#include <deque>

#include "base/task.hpp"

namespace tidewing::test {

struct Loop {
  std::deque<Resumer> ready;
  // Resumes the oldest parked coroutine; false when none is parked.
  bool turn() {
    if (ready.empty()) return false;
    auto r = std::move(ready.front());
    ready.pop_front();
    r();
    return true;
  }
};

struct Yield {
  Loop& loop;
  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop.ready.emplace_back(h); }
  void await_resume() noexcept {}
};

}  // namespace tidewing::test
