// The library's coroutine type. Every asynchronous operation of the library (platform calls,
// deliveries, notification runs) is a lazily started Task<T>; the runtime (lib/http/runtime)
// resumes suspended tasks from its I/O completions. Keeping our own small task type means no
// header outside the runtime needs Asio.
//
// Task-local state: the warnings list of the running delivery and the log capture of the
// running notification (TaskLocals). Whoever resumes a suspended coroutine from outside does
// so through Resumer, which puts back what was installed when the coroutine suspended, and
// restores the thread's slots afterwards.
#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log_capture.hpp"
#include "base/warnings.hpp"

namespace tidewing {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr exception;
  // Flipped by the first of two events: the awaiter has finished starting the task, or the
  // task has reached its end; the second to arrive sees it set. A
  // task that completes while it is being started thus hands back to its awaiter by
  // returning, not by resuming it, and long runs of synchronous completions (a recording
  // platform, an in-memory transport) do not grow the stack.
  std::atomic<bool> handoff{false};

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.handoff.exchange(true, std::memory_order_acq_rel)) return p.continuation;
      return std::noop_coroutine();  // the awaiter is still starting us; it will go on itself
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroying a task that is suspended destroys its frame and with it every operation it is
  // waiting for: that is how a waiting operation is cancelled.
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  bool done() const noexcept { return handle_ && handle_.done(); }

  // Awaiting a task starts it and resumes the awaiting coroutine when it finishes; when it
  // finishes while starting, the awaiting coroutine simply does not suspend.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    auto& p = handle_.promise();
    p.continuation = awaiting;
    handle_.resume();
    return !p.handoff.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return handle_.promise().take(); }

  // For drivers (spawn, run_sync): start without a continuation, take the result when done.
  Handle handle() const noexcept { return handle_; }
  T result() { return handle_.promise().take(); }

 private:
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// The task-local slots of the running thread, as one value.
struct TaskLocals {
  WarningsHandle warnings;
  log::CaptureHandle capture;
};
inline TaskLocals current_locals() { return {current_warnings(), log::current_capture()}; }

// Installs `locals` in this thread's slots for the guard's lifetime.
class LocalsScope {
 public:
  explicit LocalsScope(const TaskLocals& locals)
      : warnings_(install_warnings(locals.warnings)),
        capture_(log::install_capture(locals.capture)) {}
  ~LocalsScope() {
    log::restore_capture(std::move(capture_));
    restore_warnings(std::move(warnings_));
  }
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  WarningsHandle warnings_;
  log::CaptureHandle capture_;
};

// Resumes `handle` with the task-local state `saved`, restoring the slots after.
inline void resume_with(std::coroutine_handle<> handle, const TaskLocals& saved) {
  LocalsScope scope(saved);
  handle.resume();
}

// A suspended coroutine together with the task-local state it suspended under. Made inside an
// awaiter's await_suspend; called once, from any thread, when the awaited thing completes.
class Resumer {
 public:
  Resumer() = default;
  explicit Resumer(std::coroutine_handle<> handle) : handle_(handle), locals_(current_locals()) {}
  explicit operator bool() const { return static_cast<bool>(handle_); }
  void operator()() const { resume_with(handle_, locals_); }

 private:
  std::coroutine_handle<> handle_;
  TaskLocals locals_;
};

namespace detail {
// Runs `body` with one task-local slot set to `value`: every resumption of the body sees it,
// and the caller's slot is untouched whenever the body is suspended.
template <class T, class Value, Value (*Install)(Value), void (*Restore)(Value)>
Task<T> with_slot(Value value, Task<T> body) {
  struct Enter {
    Value value;
    Value previous;
    bool await_ready() noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept { previous = Install(value); }
  };
  Enter enter{value, {}};
  co_await enter;
  struct Leave {
    Value& previous;
    ~Leave() { Restore(std::move(previous)); }
  } leave{enter.previous};
  co_return co_await std::move(body);
}
}  // namespace detail

// Runs `body` with `list` installed as the warnings list.
template <class T>
Task<T> with_warnings(WarningsHandle list, Task<T> body) {
  return detail::with_slot<T, WarningsHandle, install_warnings, restore_warnings>(std::move(list),
                                                                                  std::move(body));
}

// Runs `body` with `capture` installed as the log capture.
template <class T>
Task<T> with_log_capture(log::CaptureHandle capture, Task<T> body) {
  return detail::with_slot<T, log::CaptureHandle, log::install_capture, log::restore_capture>(
      std::move(capture), std::move(body));
}

namespace detail {

// A fire-and-forget coroutine: started by hand, its frame frees itself when it finishes.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

struct WhenAllCounter {
  std::atomic<std::size_t> remaining;
  std::coroutine_handle<> parent;
  TaskLocals parent_locals;
  // Called by each child when it finishes, and once by the starter after starting them all.
  std::coroutine_handle<> arrive() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      install_warnings(parent_locals.warnings);
      log::install_capture(parent_locals.capture);
      return parent;
    }
    return std::noop_coroutine();
  }
};

template <class T>
struct WhenAllChild {
  struct promise_type {
    WhenAllCounter* counter = nullptr;
    WhenAllChild get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().counter->arrive();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
WhenAllChild<T> when_all_child(Task<T>& task, std::optional<T>& slot) {
  slot.emplace(co_await std::move(task));
}
inline WhenAllChild<void> when_all_child(Task<void>& task, std::optional<bool>& slot) {
  co_await std::move(task);
  slot.emplace(true);
}

}  // namespace detail

template <class T>
using WhenAllResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Runs every task concurrently inside the awaiting coroutine (no threads, no spawning) and
// returns their results in the order of `tasks` (nothing for tasks of void).
template <class T>
Task<WhenAllResult<T>> when_all(std::vector<Task<T>> tasks) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::vector<std::optional<Slot>> slots(tasks.size());
  detail::WhenAllCounter counter{tasks.size() + 1, {}, {}};
  std::vector<detail::WhenAllChild<T>> children;
  children.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    children.push_back(detail::when_all_child(tasks[i], slots[i]));
    children.back().handle.promise().counter = &counter;
  }
  struct Frames {
    std::vector<detail::WhenAllChild<T>>& children;
    ~Frames() {
      for (auto& c : children)
        if (c.handle) c.handle.destroy();
    }
  } frames{children};
  struct Start {
    std::vector<detail::WhenAllChild<T>>& children;
    detail::WhenAllCounter& counter;
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
      counter.parent = parent;
      counter.parent_locals = current_locals();
      for (auto& c : children) {
        // Each child starts under the parent's slots; whatever it installs while running is
        // undone before the next child starts.
        resume_with(c.handle, counter.parent_locals);
      }
      return counter.arrive();
    }
    void await_resume() noexcept {}
  };
  // Named: g++ 12 mislays the reference members of an awaited aggregate temporary.
  Start start{children, counter};
  co_await start;
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
  }
}

// Starts `task` detached; `done` receives its result when it finishes (possibly at once, on
// this thread, or later on the thread that completes its last operation).
template <class T, class F>
void spawn(Task<T> task, F done) {
  auto runner = [](Task<T> t, F cb) -> detail::DetachedTask {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      cb();
    } else {
      cb(co_await std::move(t));
    }
  }(std::move(task), std::move(done));
  resume_with(runner.handle, current_locals());
}

// Runs a task whose operations all complete synchronously (a recording platform in tests) and
// returns its result. `drive` is called while it is still suspended, for runtimes that need
// their event loop turned; without one, a task that suspends is a programming fault.
template <class T>
T run_sync(Task<T> task, const std::function<bool()>& drive = {}) {
  auto handle = task.handle();
  resume_with(handle, current_locals());
  while (!handle.done()) {
    if (!drive || !drive()) std::terminate();
  }
  return task.result();
}

}  // namespace tidewing
