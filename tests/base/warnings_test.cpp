#include "base/warnings.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/task.hpp"
#include "support/hand_loop.hpp"

namespace warnings_test {

namespace tw = tidewing;

namespace {

using tw::test::Loop;
using tw::test::Yield;

tw::Task<int> delivery(Loop& loop, std::string name, int steps) {
  for (int i = 0; i < steps; ++i) {
    tw::warning_push(name + std::to_string(i));
    tw::warning_push(name + std::to_string(i));  // duplicates are dropped
    co_await Yield{loop};
  }
  co_return steps;
}

TEST(Warnings, DroppedOutsideAnyDelivery) {
  ASSERT_EQ(tw::current_warnings(), nullptr);
  tw::warning_push("nobody listens");
  auto list = std::make_shared<tw::WarningsList>();
  {
    tw::WarningsScope scope(list);
    tw::warning_push("a");
    tw::warning_push("a");
    tw::warning_push("b");
  }
  tw::warning_push("after");
  EXPECT_EQ(list->take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list->take().empty());
}

TEST(Warnings, InterleavedDeliveriesOnOneThreadKeepTheirOwnLists) {
  Loop loop;
  auto a = std::make_shared<tw::WarningsList>();
  auto b = std::make_shared<tw::WarningsList>();
  auto run = [&]() -> tw::Task<std::vector<int>> {
    tw::warning_push("run");  // the run's own list, installed around the whole run
    std::vector<tw::Task<int>> chunks;
    chunks.push_back(tw::with_warnings(a, delivery(loop, "a", 3)));
    chunks.push_back(tw::with_warnings(b, delivery(loop, "b", 2)));
    auto results = co_await tw::when_all(std::move(chunks));
    tw::warning_push("run-end");
    co_return results;
  };
  auto outer = std::make_shared<tw::WarningsList>();
  std::vector<int> results;
  {
    tw::WarningsScope scope(outer);
    results = tw::run_sync(run(), [&] {
      // Between two resumptions nothing of the deliveries is installed on this thread.
      EXPECT_EQ(tw::current_warnings(), outer);
      return loop.turn();
    });
  }
  EXPECT_EQ(results, (std::vector<int>{3, 2}));
  EXPECT_EQ(a->take(), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(b->take(), (std::vector<std::string>{"b0", "b1"}));
  EXPECT_EQ(outer->take(), (std::vector<std::string>{"run", "run-end"}));
  EXPECT_EQ(tw::current_warnings(), nullptr);
}

TEST(Warnings, FollowADeliveryResumedOnAnotherThread) {
  auto list = std::make_shared<tw::WarningsList>();
  tw::Resumer parked;
  auto body = [&]() -> tw::Task<void> {
    tw::warning_push("before");
    struct Park {
      tw::Resumer& slot;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { slot = tw::Resumer(h); }
      void await_resume() noexcept {}
    };
    co_await Park{parked};
    tw::warning_push("after");
  };
  bool finished = false;
  tw::spawn(tw::with_warnings(list, body()), [&] { finished = true; });
  EXPECT_EQ(tw::current_warnings(), nullptr);
  ASSERT_TRUE(parked);
  std::thread other([&] {
    parked();
    EXPECT_EQ(tw::current_warnings(), nullptr);  // the other thread's slot is left clean
  });
  other.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(list->take(), (std::vector<std::string>{"before", "after"}));
}

TEST(Task, DestroyingASuspendedTaskDestroysWhatItAwaits) {
  struct Probe {
    bool& destroyed;
    ~Probe() { destroyed = true; }
  };
  bool destroyed = false;
  Loop loop;
  auto inner = [&](Loop& l) -> tw::Task<void> {
    Probe p{destroyed};
    co_await Yield{l};
  };
  {
    // A coroutine lambda with captures must outlive its task: keep it named.
    auto outer_body = [&]() -> tw::Task<void> { co_await inner(loop); };
    auto outer = outer_body();
    tw::resume_with(outer.handle(), {});
    EXPECT_FALSE(destroyed);
    loop.ready.clear();  // the wake-up never comes
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace

namespace {

tw::Task<int> immediate(int v) { co_return v; }

TEST(Task, LongRunsOfSynchronousCompletionsKeepTheStackFlat) {
  // Each await completes while it is being started; two hundred thousand would overflow the stack
  // if every completion resumed its awaiter from inside the finished task.
  auto sum = []() -> tw::Task<long> {
    long total = 0;
    for (int i = 0; i < 200'000; ++i) total += co_await immediate(1);
    co_return total;
  };
  EXPECT_EQ(tw::run_sync(sum()), 200'000);
}

TEST(Task, CompletionOnAnotherThreadResumesTheAwaiterOnce) {
  tw::Resumer parked;
  auto child = [&]() -> tw::Task<int> {
    struct Park {
      tw::Resumer& slot;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { slot = tw::Resumer(h); }
      void await_resume() noexcept {}
    };
    co_await Park{parked};
    co_return 7;
  };
  auto parent = [&]() -> tw::Task<int> { co_return 1 + co_await child(); };
  int result = 0;
  tw::spawn(parent(), [&](int v) { result = v; });
  EXPECT_EQ(result, 0);
  std::thread([&] { parked(); }).join();
  EXPECT_EQ(result, 8);
}

}  // namespace

namespace {

TEST(Task, WhenAllOfVoidTasksRunsEveryOne) {
  int ran = 0;
  auto one = [&]() -> tw::Task<void> {
    ++ran;
    co_return;
  };
  auto all = [&]() -> tw::Task<void> {
    std::vector<tw::Task<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(one());
    co_await tw::when_all(std::move(tasks));
  };
  tw::run_sync(all());
  EXPECT_EQ(ran, 3);
}

}  // namespace

}  // namespace warnings_test
