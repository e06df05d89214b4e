// The pool for blocking work starts its threads as work arrives, never more than its size,
// and runs everything posted before it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "http/runtime/blocking_pool.hpp"

namespace blocking_pool_test {

namespace rt = tidewing::runtime;

namespace {

TEST(BlockingPool, StartsThreadsOnDemandUpToItsSize) {
  rt::BlockingPool pool(3);
  EXPECT_EQ(pool.threads_started(), 0u);
  // A lone job starts one thread.
  std::promise<void> done;
  pool.post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(pool.threads_started(), 1u);
  // Five jobs that wait for each other need every thread the pool may start, and no more.
  std::latch all_running(3);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 5; ++i)
    pool.post([&] {
      if (ran.fetch_add(1) < 3) all_running.arrive_and_wait();
    });
  all_running.wait();
  EXPECT_EQ(pool.threads_started(), 3u);
  pool.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.threads_started(), 0u);  // joined
}

TEST(BlockingPool, JoinRunsWorkThatNoThreadTook) {
  std::atomic<int> ran = 0;
  {
    rt::BlockingPool pool(1);
    std::latch hold(1);
    pool.post([&] {
      hold.wait();
      ++ran;
    });
    pool.post([&] { ++ran; });
    pool.post([&] { ++ran; });
    hold.count_down();
  }  // the destructor joins
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace

}  // namespace blocking_pool_test
