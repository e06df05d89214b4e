// Runs blocking work of the server (file system calls, password digests) on a thread pool and
// resumes the awaiting task on the event loop. A job that throws, or that the pool drops,
// ends with the fallback its caller gives ("background task failed").
#pragma once

#include <boost/asio.hpp>

#include "http/runtime/bridge.hpp"
#include "http/runtime/runtime_impl.hpp"

namespace tidewing::app::serve {

// `pool` is the runtime's own pool or one of the server's (an asio::thread_pool).
template <class Pool, class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking_job(runtime::RuntimeImpl& rt, Pool& pool, F fn,
                         R on_failure) {
  auto guarded = [fn = std::move(fn), on_failure = std::move(on_failure)]() mutable -> R {
    try {
      return fn();
    } catch (...) {
      return on_failure;
    }
  };
  return runtime::as_task(rt.io.get_executor(), runtime::on_pool(pool, std::move(guarded)));
}

}  // namespace tidewing::app::serve
