// Runs blocking work of the server (file system calls, password digests) on a thread pool and
// resumes the awaiting task on the event loop of the thread that awaits it (the server runs
// one loop per worker thread). A job that throws, or that the pool drops, ends with the
// fallback its caller gives ("background task failed").
//
// The job goes to the pool and its result comes back to the loop by one post each way, with
// no coroutine spawned on the loop in between: the file checks in front of every keyed
// request take this path, so it is kept short.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <optional>

#include "base/task.hpp"
#include "http/runtime/blocking_pool.hpp"
#include "http/runtime/runtime_impl.hpp"

namespace tidewing::app::serve {

// The event loop driven by this thread, when it is one of the server's worker loops.
inline runtime::RuntimeImpl*& current_loop() {
  thread_local runtime::RuntimeImpl* loop = nullptr;
  return loop;
}

namespace detail {

// One job in flight. `value` is written on the pool and read on the loop after the post that
// carries the completion; `abandoned` and the resumption are touched only on the loop.
template <class R>
struct PoolJob {
  std::optional<R> value;
  Resumer resumer;
  bool abandoned = false;
};

template <class Pool, class F, class R>
class PoolJobAwaiter {
 public:
  PoolJobAwaiter(boost::asio::io_context::executor_type ex, Pool& pool, F fn, R on_failure)
      : ex_(std::move(ex)),
        pool_(pool),
        fn_(std::move(fn)),
        on_failure_(std::move(on_failure)),
        job_(std::make_shared<PoolJob<R>>()) {}
  PoolJobAwaiter(const PoolJobAwaiter&) = delete;
  PoolJobAwaiter& operator=(const PoolJobAwaiter&) = delete;
  // Destroyed on the loop: a completion still queued there finds the job abandoned.
  ~PoolJobAwaiter() {
    if (job_) job_->abandoned = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    job_->resumer = Resumer(h);
    auto work = [job = job_, ex = ex_, fn = std::move(fn_), fallback = on_failure_]() mutable {
      try {
        job->value.emplace(fn());
      } catch (...) {
        job->value.emplace(std::move(fallback));
      }
      boost::asio::post(ex, [job = std::move(job)] {
        if (!job->abandoned) job->resumer();
      });
    };
    if constexpr (std::is_same_v<Pool, runtime::BlockingPool>)
      pool_.post(std::move(work));
    else
      boost::asio::post(pool_, std::move(work));
  }
  R await_resume() {
    if (!job_->value) return std::move(on_failure_);
    return std::move(*job_->value);
  }

 private:
  boost::asio::io_context::executor_type ex_;
  Pool& pool_;
  F fn_;
  R on_failure_;
  std::shared_ptr<PoolJob<R>> job_;
};

}  // namespace detail

// `pool` is the runtime's own pool or one of the server's (an asio::thread_pool).
template <class Pool, class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking_job(runtime::RuntimeImpl& rt, Pool& pool, F fn, R on_failure) {
  runtime::RuntimeImpl& here = current_loop() ? *current_loop() : rt;
  co_return co_await detail::PoolJobAwaiter<Pool, F, R>(here.io.get_executor(), pool, std::move(fn),
                                                        std::move(on_failure));
}

}  // namespace tidewing::app::serve
