// The asynchronous runtime the command line and the server build once: an event loop (one
// Asio io_context) and a small pool of threads for blocking file work, started as that work
// arrives. This header keeps Asio out of its users; code inside lib/http/runtime reaches the
// loop through runtime_impl.hpp.
#pragma once

#include <memory>
#include <utility>

#include "base/task.hpp"

namespace tidewing::runtime {

struct RuntimeImpl;

class Runtime {
 public:
  explicit Runtime(unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the event loop from this thread until it finishes; returns its result.
  template <class T>
  T run_blocking(Task<T> task) {
    Hold hold(*this);
    return run_sync(std::move(task), [this] { return turn(); });
  }

  RuntimeImpl& impl() { return *impl_; }

 private:
  // Keeps the loop waiting for work while a task is driven.
  struct Hold {
    explicit Hold(Runtime& r);
    ~Hold();
    Runtime& runtime;
  };
  bool turn();  // runs one ready handler, waiting for one
  std::unique_ptr<RuntimeImpl> impl_;
};

}  // namespace tidewing::runtime
