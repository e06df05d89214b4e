// Runs blocking work of the server (file system calls, password digests) on a thread pool and
// resumes the awaiting task on the event loop of the thread that awaits it (the server runs
// one loop per worker thread). A job that throws, or that the pool drops, ends with the
// fallback its caller gives ("background task failed").
#pragma once

#include <boost/asio.hpp>

#include "http/runtime/bridge.hpp"
#include "http/runtime/runtime_impl.hpp"

namespace tidewing::app::serve {

// The event loop driven by this thread, when it is one of the server's worker loops.
inline runtime::RuntimeImpl*& current_loop() {
  thread_local runtime::RuntimeImpl* loop = nullptr;
  return loop;
}

// `pool` is the runtime's own pool or one of the server's (an asio::thread_pool).
template <class Pool, class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking_job(runtime::RuntimeImpl& rt, Pool& pool, F fn,
                         R on_failure) {
  runtime::RuntimeImpl& here = current_loop() ? *current_loop() : rt;
  auto guarded = [fn = std::move(fn), on_failure = std::move(on_failure)]() mutable -> R {
    try {
      return fn();
    } catch (...) {
      return on_failure;
    }
  };
  return runtime::as_task(here.io.get_executor(), runtime::on_pool(pool, std::move(guarded)));
}

}  // namespace tidewing::app::serve
