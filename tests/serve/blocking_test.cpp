// The short jobs of the blocking pool: the ones a loop starts together go to the pool as one
// piece of work and each still gets its own result (or its fallback when it throws), and a
// job started while a gathering is on its way goes with the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/runtime/runtime.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "serve/blocking.hpp"

namespace tidewing::app::serve {
namespace blocking_test {

struct Seen {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> runs{0};
  void note() {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++runs;
  }
};

// A named type rather than a lambda: the awaiter of the header that holds the job then has a
// member whose type has linkage.
struct Square {
  Seen& seen;
  int n;
  int operator()() const {
    seen.note();
    if (n % 5 == 0) throw std::runtime_error("no");
    return n * n;
  }
};

Task<int> square_on_pool(runtime::RuntimeImpl& rt, Seen& seen, int n) {
  co_return co_await run_quick_job(rt, Square{seen, n}, -1);
}

TEST(QuickJobs, GatheredJobsEachGetTheirOwnResult) {
  // Fewer than a full gathering, then more than two full ones.
  for (int count : {12, 40}) {
    runtime::Runtime rt;
    Seen seen;
    const std::thread::id loop = std::this_thread::get_id();
    std::vector<Task<int>> tasks;
    for (int n = 1; n <= count; ++n) tasks.push_back(square_on_pool(rt.impl(), seen, n));
    auto all = rt.run_blocking(when_all(std::move(tasks)));
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    for (int n = 1; n <= count; ++n) EXPECT_EQ(all[n - 1], n % 5 == 0 ? -1 : n * n) << n;
    EXPECT_EQ(seen.runs.load(), count);
    EXPECT_FALSE(seen.threads.contains(loop));
    if (count < static_cast<int>(detail::kQuickGatheringCap)) {
      // Started together, they went as one piece of work.
      EXPECT_EQ(seen.threads.size(), 1u);
      EXPECT_EQ(rt.impl().pool.threads_started(), 1u);
    }
  }
}

Task<std::vector<int>> chained(runtime::RuntimeImpl& rt, Seen& seen) {
  // Each job starts once the one before has come back, after its gathering has gone.
  std::vector<int> out;
  for (int n = 1; n <= 3; ++n) out.push_back(co_await square_on_pool(rt, seen, n));
  co_return out;
}

TEST(QuickJobs, JobsStartedAfterAGatheringGoWithALaterOne) {
  runtime::Runtime rt;
  Seen seen;
  std::vector<Task<std::vector<int>>> tasks;
  tasks.push_back(chained(rt.impl(), seen));
  tasks.push_back(chained(rt.impl(), seen));
  auto all = rt.run_blocking(when_all(std::move(tasks)));
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r, (std::vector<int>{1, 4, 9}));
  EXPECT_EQ(seen.runs.load(), 6);
}

}  // namespace blocking_test
}  // namespace tidewing::app::serve
