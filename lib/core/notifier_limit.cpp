/*
 * Hands out a bounded number of permits in arrival order to coroutines that await them. Awaiting
 * takes a free permit at once when nobody is queued; otherwise the coroutine suspends and its
 * waiter joins the queue. A returned permit passes directly to the front waiter, whose coroutine
 * is then woken. The mutex guards the queue, the free count and the ticket counter.
 */
#include "core/notifier_limit.hpp"

#include <cstdlib>
#include <limits>

#include "base/utf8.hpp"

namespace tidewing {

DeliveryLimiter::DeliveryLimiter(std::uint64_t limit)
    : free_(limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit) {}

DeliveryLimiter::Permit& DeliveryLimiter::Permit::operator=(Permit&& other) noexcept {
  // Without this check a self-move would give the permit back.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void DeliveryLimiter::Permit::release() {
  // Clearing the owner first makes a second release do nothing, so one permit is never counted
  // twice.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

DeliveryLimiter::Acquire DeliveryLimiter::acquire() { return Acquire(*this); }

std::uint64_t DeliveryLimiter::free_permits() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t DeliveryLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool DeliveryLimiter::Acquire::await_ready() {
  std::lock_guard lock(owner_.mutex_);
  // Nobody waiting and a permit free: take it at once, without a ticket.
  if (owner_.queue_.empty() && owner_.free_ > 0) {
    --owner_.free_;
    return true;
  }
  return false;
}

bool DeliveryLimiter::Acquire::await_suspend(std::coroutine_handle<> handle) {
  // Looking again under the lock that also covers the queueing means a permit returned since
  // await_ready cannot be missed.
  std::lock_guard lock(owner_.mutex_);
  if (owner_.queue_.empty() && owner_.free_ > 0) {  // freed between the two looks
    --owner_.free_;
    return false;
  }
  waiter_.ticket = owner_.next_ticket_++;
  waiter_.resume = Resumer(handle);
  owner_.queue_.push_back(&waiter_);
  queued_ = true;
  return true;
}

DeliveryLimiter::Acquire::~Acquire() {
  if (queued_ && !waiter_.granted) owner_.cancel(&waiter_);
}

void DeliveryLimiter::give_back() {
  // The wake-up runs after the lock ends: a coroutine resumed inline may release a permit, which
  // locks this mutex again.
  Resumer wake;
  {
    std::lock_guard lock(mutex_);
    ++free_;
    // The permit goes straight to the front ticket, so a caller arriving now cannot overtake it.
    if (!queue_.empty()) {
      Waiter* front = queue_.front();
      queue_.pop_front();
      --free_;
      front->granted = true;
      wake = front->resume;
    }
  }
  if (wake) wake();
}

void DeliveryLimiter::cancel(Waiter* waiter) {
  Resumer wake;
  {
    std::lock_guard lock(mutex_);
    std::erase(queue_, waiter);
    if (!queue_.empty() && free_ > 0) {
      Waiter* front = queue_.front();
      queue_.pop_front();
      --free_;
      front->granted = true;
      wake = front->resume;
    }
  }
  if (wake) wake();
}

std::uint64_t parse_parallel_limit(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 128;
  if (!text || !utf8::is_valid(*text)) return kDefault;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 1844674407370955161 followed by 5 still fits,
    // followed by 6 it gives the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
    value = value * 10 + d;
  }
  return value;
}

DeliveryLimiter& delivery_limiter() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static DeliveryLimiter limiter([] {
    const char* value = std::getenv("TIDEWING_BENCH_MAX_PARALLEL");
    return parse_parallel_limit(value ? std::optional<std::string_view>(value) : std::nullopt);
  }());
  return limiter;
}

}  // namespace tidewing
