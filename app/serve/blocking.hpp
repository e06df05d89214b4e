// Runs blocking work of the server (file system calls, password digests) on a thread pool and
// resumes the awaiting task on the event loop of the thread that awaits it (the server runs
// one loop per worker thread). A job that throws, or that the pool drops, ends with the
// fallback its caller gives ("background task failed").
//
// The job goes to the pool and its result comes back to the loop by one post each way, with
// no coroutine spawned on the loop in between.
//
// Short jobs (a file's status with a cache lookup, a small read: the checks in front of every
// keyed request) go by `run_quick_job`: the ones a loop starts while it works through what it
// has ready are gathered and go to the pool as one piece of work, and their results come back
// by one post. Under load a loop thus wakes a pool thread, and is woken by it, once for many
// requests rather than once for each; a lone request goes at once, as before.
#pragma once

#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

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

// A gathering this large goes at once: its jobs run one after another on one pool thread, so
// a slow file system delays no more than this many.
inline constexpr std::size_t kQuickGatheringCap = 16;

// A short job of a gathering. `run` is called on the pool (it never throws), `finish` on the
// loop after the post that carries the results.
struct QuickJob {
  virtual ~QuickJob() = default;
  virtual void run() noexcept = 0;
  virtual void finish() = 0;
};

// The short jobs a loop has started for a pool and not yet handed over; touched only on the
// loop's thread.
struct QuickGathering {
  boost::asio::io_context* io = nullptr;
  runtime::BlockingPool* pool = nullptr;
  std::vector<std::shared_ptr<QuickJob>> jobs;
};

inline std::shared_ptr<QuickGathering> quick_gathering(boost::asio::io_context& io,
                                                       runtime::BlockingPool& pool) {
  thread_local std::vector<std::shared_ptr<QuickGathering>> all;
  for (const auto& g : all)
    if (g->io == &io && g->pool == &pool) return g;
  auto made = std::make_shared<QuickGathering>();
  made->io = &io;
  made->pool = &pool;
  all.push_back(made);
  return made;
}

// Posted to the loop by the first job of a gathering: it runs after what the loop already had
// ready, so the jobs those handlers start go with it. Dropped without running (the loop is
// going away), it forgets the jobs, whose coroutines go with the loop.
struct QuickHandOver {
  std::shared_ptr<QuickGathering> gathering;
  bool ran = false;
  QuickHandOver(const QuickHandOver&) = delete;
  QuickHandOver& operator=(const QuickHandOver&) = delete;
  explicit QuickHandOver(std::shared_ptr<QuickGathering> g) : gathering(std::move(g)) {}
  ~QuickHandOver() {
    if (!ran) gathering->jobs.clear();
  }
  void operator()() {
    ran = true;
    if (gathering->jobs.empty()) return;  // a full gathering went before
    auto jobs = std::move(gathering->jobs);
    gathering->jobs.clear();
    auto ex = gathering->io->get_executor();
    gathering->pool->post([jobs = std::move(jobs), ex]() mutable {
      for (const auto& job : jobs) job->run();
      boost::asio::post(ex, [jobs = std::move(jobs)] {
        for (const auto& job : jobs) job->finish();
      });
    });
  }
};

template <class F, class R>
class QuickJobAwaiter {
 public:
  QuickJobAwaiter(boost::asio::io_context& io, runtime::BlockingPool& pool, F fn, R on_failure)
      : io_(io), pool_(pool), job_(std::make_shared<Job>(std::move(fn), std::move(on_failure))) {}
  QuickJobAwaiter(const QuickJobAwaiter&) = delete;
  QuickJobAwaiter& operator=(const QuickJobAwaiter&) = delete;
  ~QuickJobAwaiter() { job_->abandoned = true; }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    job_->resumer = Resumer(h);
    auto gathering = quick_gathering(io_, pool_);
    gathering->jobs.push_back(job_);
    if (gathering->jobs.size() >= kQuickGatheringCap) {
      QuickHandOver(std::move(gathering))();
    } else if (gathering->jobs.size() == 1) {
      auto hand_over = std::make_shared<QuickHandOver>(std::move(gathering));
      boost::asio::post(io_, [hand_over] { (*hand_over)(); });
    }
  }
  R await_resume() {
    if (!job_->value) return std::move(job_->fallback);
    return std::move(*job_->value);
  }

 private:
  struct Job final : QuickJob {
    Job(F f, R r) : fn(std::move(f)), fallback(std::move(r)) {}
    F fn;
    R fallback;
    std::optional<R> value;
    Resumer resumer;
    bool abandoned = false;
    void run() noexcept override {
      try {
        value.emplace(fn());
      } catch (...) {
        value.emplace(fallback);
      }
    }
    void finish() override {
      if (!abandoned) resumer();
    }
  };

  boost::asio::io_context& io_;
  runtime::BlockingPool& pool_;
  std::shared_ptr<Job> job_;
};

}  // namespace detail

// `pool` is the runtime's own pool or one of the server's (an asio::thread_pool).
template <class Pool, class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking_job(runtime::RuntimeImpl& rt, Pool& pool, F fn, R on_failure) {
  runtime::RuntimeImpl& here = current_loop() ? *current_loop() : rt;
  co_return co_await detail::PoolJobAwaiter<Pool, F, R>(here.io.get_executor(), pool, std::move(fn),
                                                        std::move(on_failure));
}

// A short job on the runtime's pool, gathered with the others its loop starts meanwhile.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_quick_job(runtime::RuntimeImpl& rt, F fn, R on_failure) {
  runtime::RuntimeImpl& here = current_loop() ? *current_loop() : rt;
  co_return co_await detail::QuickJobAwaiter<F, R>(here.io, rt.pool, std::move(fn),
                                                   std::move(on_failure));
}

}  // namespace tidewing::app::serve
