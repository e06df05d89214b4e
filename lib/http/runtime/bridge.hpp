// The seam between our Task<T> coroutines and Asio. Library code awaits Tasks; the runtime's
// I/O is written as asio::awaitable coroutines. await_asio() spawns one such awaitable on the
// loop's executor and resumes the waiting Task from the completion handler through Resumer, so the
// delivery's warnings list follows it. Destroying the waiting Task (which destroys this awaiter)
// emits a cancellation into the awaitable; its completion then finds the frame abandoned and
// resumes nothing. Awaitables given here therefore own everything they touch (copies or shared
// state): after an abandonment they run on until the cancellation reaches them.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/task.hpp"
#include "http/runtime/blocking_pool.hpp"

namespace tidewing::runtime {

namespace asio = boost::asio;

namespace detail {

enum class Phase : int { Starting, Suspended, Done, Abandoned };

template <class T>
struct BridgeState {
  std::atomic<Phase> phase{Phase::Starting};
  Resumer resumer;
  std::optional<T> value;
  std::exception_ptr error;
  asio::cancellation_signal cancel;

  // Called once from the completion handler.
  void complete() {
    if (phase.exchange(Phase::Done, std::memory_order_acq_rel) == Phase::Suspended) resumer();
  }
};

struct Unit {};

}  // namespace detail

template <class T>
class AsioAwaiter {
  using Stored = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;

 public:
  AsioAwaiter(asio::any_io_executor ex, asio::awaitable<T> op)
      : ex_(std::move(ex)),
        op_(std::move(op)),
        state_(std::make_shared<detail::BridgeState<Stored>>()) {}
  AsioAwaiter(AsioAwaiter&& other) noexcept
      : ex_(other.ex_), op_(std::move(other.op_)), state_(std::move(other.state_)) {}
  AsioAwaiter(const AsioAwaiter&) = delete;
  AsioAwaiter& operator=(const AsioAwaiter&) = delete;
  AsioAwaiter& operator=(AsioAwaiter&&) = delete;

  ~AsioAwaiter() {
    if (!state_) return;
    auto expected = detail::Phase::Suspended;
    if (state_->phase.compare_exchange_strong(expected, detail::Phase::Abandoned,
                                              std::memory_order_acq_rel)) {
      // The signal belongs to the loop the operation runs on: the runtime drives its loop from
      // one thread, so a posted emit never races the operation.
      asio::post(ex_, [s = state_] { s->cancel.emit(asio::cancellation_type::all); });
    }
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> h) {
    state_->resumer = Resumer(h);
    auto handler = [s = state_](std::exception_ptr e, auto&&... v) {
      if (e) {
        s->error = e;
      } else if constexpr (sizeof...(v) == 1) {
        s->value.emplace(std::forward<decltype(v)>(v)...);
      } else {
        s->value.emplace();
      }
      s->complete();
    };
    asio::co_spawn(ex_, std::move(op_),
                   asio::bind_cancellation_slot(state_->cancel.slot(), std::move(handler)));
    // The operation may already have finished (an inline dispatch): then resume at once.
    auto expected = detail::Phase::Starting;
    return state_->phase.compare_exchange_strong(expected, detail::Phase::Suspended,
                                                 std::memory_order_acq_rel);
  }

  T await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  // Not a strand: g++ 12 mishandles the heap-held executor of a strand inside co_spawn.
  asio::any_io_executor ex_;
  asio::awaitable<T> op_;
  std::shared_ptr<detail::BridgeState<Stored>> state_;
};

// co_await await_asio(ex, some_awaitable()) inside a Task.
template <class T>
AsioAwaiter<T> await_asio(asio::any_io_executor ex, asio::awaitable<T> op) {
  return AsioAwaiter<T>(std::move(ex), std::move(op));
}

// Wraps an awaitable as a Task (the awaitable must own its inputs).
template <class T>
Task<T> as_task(asio::any_io_executor ex, asio::awaitable<T> op) {
  co_return co_await await_asio(std::move(ex), std::move(op));
}

// Drives `task` on `io` from this thread until it finishes, and returns its result. The loop
// is kept alive by a work guard meanwhile, so work that is away on another pool (file
// operations) does not end it early.
template <class T>
T run_blocking(asio::io_context& io, Task<T> task) {
  auto guard = asio::make_work_guard(io);
  if (io.stopped()) io.restart();
  return run_sync(std::move(task), [&io] { return io.run_one() > 0; });
}

// Runs the blocking `fn` on `pool` and completes on the awaiting coroutine's executor. The
// function owns its inputs; an abandoned caller leaves it to finish and drops its result.
// Deliberately not a coroutine itself (g++ 12 mishandles init-captures of coroutine
// parameters): build `fn` in ordinary code and pass it in.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        pool.post([h = std::move(handler), f = std::move(f), ex]() mutable {
          R result = f();
          asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
            std::move(h)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace tidewing::runtime
