// The runtime's pool for blocking work (file system calls, preparing a command's input files).
// Threads start when work arrives and no started thread is free, up to the pool's size, so a
// run that never blocks starts none, and one that blocks now and then starts one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewing::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);
  // Runs the work already posted to its end, then ends the threads.
  void join();
  // Threads started and not yet joined.
  std::size_t threads_started() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  unsigned max_threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tidewing::runtime
