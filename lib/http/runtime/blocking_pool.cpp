/*
 * Runs posted jobs on threads that start on demand and share one mutex-guarded queue. post()
 * queues a job and then starts a thread or wakes one, work() is the loop of each thread, and
 * join() lets the queue drain before the threads end.
 */
#include "http/runtime/blocking_pool.hpp"

namespace tidewing::runtime {

BlockingPool::BlockingPool(unsigned max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Compares the queued jobs with the idle threads: two jobs and one idle thread give 2 > 1, so
  // another thread starts if the limit allows it.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    lock.unlock();
    wake_.notify_one();
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      // Looked at only when the queue is empty, so stopping never drops a queued job.
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // Work posted with no thread left to take it (none was ever started) runs here.
  std::unique_lock lock(mutex_);
  while (!jobs_.empty()) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::size_t BlockingPool::threads_started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tidewing::runtime
