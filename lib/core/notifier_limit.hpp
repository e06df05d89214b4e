// The process-wide delivery limiter: a fair (first come, first served) queue of permits that
// every delivery chunk of every run in the process holds while it runs.
#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/task.hpp"

namespace tidewing {

class DeliveryLimiter {
 public:
  // 0: no limit.
  explicit DeliveryLimiter(std::uint64_t limit);

  // Returned by acquire(); gives its permit back when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(DeliveryLimiter* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    DeliveryLimiter* owner_ = nullptr;
  };

  class Acquire;
  // Awaitable: resumes with a Permit once this caller's ticket is at the front and a permit is
  // free. A waiter destroyed while queued leaves the queue.
  Acquire acquire();

  std::uint64_t free_permits() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t ticket = 0;
    Resumer resume;
    bool granted = false;
  };
  void give_back();
  void cancel(Waiter* waiter);

  mutable std::mutex mutex_;
  std::deque<Waiter*> queue_;
  std::uint64_t free_;
  std::uint64_t next_ticket_ = 0;

 public:
  class Acquire {
   public:
    explicit Acquire(DeliveryLimiter& owner) : owner_(owner) {}
    Acquire(const Acquire&) = delete;
    ~Acquire();
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> handle);
    Permit await_resume() { return Permit(&owner_); }

   private:
    DeliveryLimiter& owner_;
    Waiter waiter_;
    bool queued_ = false;
  };
};

// TIDEWING_BENCH_MAX_PARALLEL read as a limit: an unsigned decimal number ("+" allowed), 0 for
// none; anything else (absent, empty, not a number, too large) gives 128.
std::uint64_t parse_parallel_limit(std::optional<std::string_view> text);

// The one limiter of the process, made on first use from the environment.
DeliveryLimiter& delivery_limiter();

}  // namespace tidewing
