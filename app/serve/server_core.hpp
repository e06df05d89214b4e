// What the parts of the server share while it runs: the handlers' shared state, the metrics,
// the live streams, the permit pools of the request limits, the worker loops and the stop.
// The connection, the request pipeline, the live streams and the accept loop each live in a
// file of their own and meet here.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "serve/filters.hpp"
#include "serve/metrics.hpp"
#include "serve/notify_run.hpp"
#include "serve/router.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

// A count of permits taken without waiting.
class Permits {
 public:
  explicit Permits(std::uint64_t n) : free_(n) {}
  bool take(std::uint64_t n) {
    std::uint64_t now = free_.load();
    while (now >= n)
      if (free_.compare_exchange_weak(now, now - n)) return true;
    return false;
  }
  void give(std::uint64_t n) { free_ += n; }

 private:
  std::atomic<std::uint64_t> free_;
};

struct Loop;  // a worker loop (server.cpp)

struct Core {
  Core(ServerState state, runtime::Runtime& rt);
  ~Core();
  SharedState shared;
  MetricsRegistry metrics;
  StreamAdmission streams;
  BodyLimits limits;
  Permits requests;
  Permits budget;
  boost::asio::any_io_executor ex;
  // Waited on by the stop, on the command's loop, until nothing runs any more.
  std::shared_ptr<boost::asio::steady_timer> settled;
  std::atomic<bool> stopping{false};
  std::atomic<bool> pruning{false};
  std::vector<std::unique_ptr<Loop>> loops;

  // From any thread, after a connection, a stream worker or the clean-up ended: once the
  // server stops, the waiting stop looks again. Expiring the timer, not cancelling its wait,
  // so that a call just before the wait begins is not lost.
  void wake() {
    if (!stopping) return;
    boost::asio::post(ex, [t = std::weak_ptr<boost::asio::steady_timer>(settled)] {
      if (auto timer = t.lock()) timer->expires_after(boost::asio::steady_timer::duration::zero());
    });
  }
};

}  // namespace tidewing::app::serve
