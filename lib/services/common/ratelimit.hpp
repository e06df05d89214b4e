// Rate-limit waits of the services: the one conversion of a wait a server asks for (seconds
// from a reset time, Matrix's milliseconds) into the pause a plan step sleeps, and the budget
// state that Mastodon and Reddit keep from their "x-ratelimit-*" reply headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "core/plan.hpp"
#include "http/request.hpp"

namespace tidewing::services {

// A wait of `count` units of `Period` (seconds by default, std::milli for milliseconds) as a
// Duration, cut toward zero; none for NaN, a negative wait, or one longer than a Duration
// holds, infinity included. The limit is checked on the very product the conversion makes, as
// converting an out-of-range double is undefined behaviour.
template <class Period = std::ratio<1>>
std::optional<Duration> wait_duration(double count) {
  if (!(count >= 0)) return std::nullopt;
  const std::chrono::duration<double, Period> wait(count);
  const std::chrono::duration<double, Duration::period> largest(
      static_cast<double>(Duration::max().count()));
  if (!(wait < largest)) return std::nullopt;
  return std::chrono::duration_cast<Duration>(wait);
}

// None for a non-finite or negative wait (nothing to wait for); a wait beyond what a Duration
// holds fails with the HTTP 429 error carrying the largest delay, so that nothing hangs and the
// engine does not retry it; any other wait as it is.
Result<std::optional<Duration>> rate_limit_pause(double seconds);

// A rate-limit header read as a signed 64-bit decimal (trimmed, optional sign); none when it
// is absent or no such number.
std::optional<std::int64_t> rate_limit_header(const HttpResponse& response, std::string_view name);

// How a service writes "x-ratelimit-reset": seconds from now, or an RFC 3339 date and time.
enum class ResetForm : std::uint8_t { SecondsLeft = 0, Rfc3339 = 1 };

// The last budget a service object's replies reported, shared by all its requests; every read
// and update holds the lock for its whole duration.
class RateLimit {
 public:
  RateLimit(ResetForm reset, Duration grace) : reset_(reset), grace_(grace) {}
  struct State {
    double remaining = 1.0;
    double reset_time = 0.0;  // Unix seconds
  };
  State state() const;
  ResetForm reset() const { return reset_; }
  Duration grace() const { return grace_; }
  std::string debug() const;

 private:
  friend Result<std::optional<Duration>> rate_limit_wait(const RateLimit& limit, const Env& env);
  friend void rate_limit_update(RateLimit& limit, const HttpResponse& response, const Env& env);
  mutable std::mutex mutex_;
  State state_;
  const ResetForm reset_;
  const Duration grace_;
};
using RateLimitHandle = std::shared_ptr<RateLimit>;

RateLimitHandle rate_limit_new(ResetForm reset, Duration grace);
// The wait before the next request: none while budget is left or once the reset time has
// passed; a wait too long for a Duration is the error of rate_limit_pause.
Result<std::optional<Duration>> rate_limit_wait(const RateLimit& limit, const Env& env);
// Reads "x-ratelimit-remaining" and "x-ratelimit-reset" of a reply; unreadable values change
// nothing.
void rate_limit_update(RateLimit& limit, const HttpResponse& response, const Env& env);
// `step` behind the wait the state asks for now: a sleep then the step, or the step alone.
PlanStep rate_limited_step(const RateLimit& limit, const Env& env, PlanStep step);

}  // namespace tidewing::services
