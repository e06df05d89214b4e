/*
 * Keeps the request budget a service reports in its reply headers and turns it into a pause before
 * the next request. rate_limit_update stores the remaining count and the reset time as Unix
 * seconds, rate_limit_wait compares them with the clock, and rate_limited_step puts the resulting
 * sleep in front of a plan step. Both reset forms are reduced to the same absolute time, so the
 * wait need not know which one a service uses.
 */
#include "services/common/ratelimit.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/civil.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "http/response.hpp"

namespace tidewing::services {

Result<std::optional<Duration>> rate_limit_pause(double seconds) {
  // These cases leave first, so an empty wait_duration below can mean just one thing: the wait is
  // too long.
  if (!std::isfinite(seconds) || seconds < 0) return std::optional<Duration>{};
  const auto pause = wait_duration(seconds);
  if (!pause)
    return std::unexpected(NotifyError::http_retry(
        429, Duration::max(), "the service asked to wait longer than can be waited"));
  return pause;
}

std::optional<std::int64_t> rate_limit_header(const HttpResponse& response, std::string_view name) {
  const auto value = response_header(response, name);
  return value ? text_to_int(*value) : std::nullopt;
}

namespace common_ratelimit {

double now_seconds(const Env& env) { return static_cast<double>(env.unix_millis()) / 1000.0; }

const Regex& rfc3339_pattern() {
  // Groups 1 to 6 are date and time, 7 the fraction with its dot, 8 the "Z", 9 to 11 the sign,
  // hours and minutes of an offset.
  static const Regex re = Regex::fixed(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))$)");
  return re;
}

std::int64_t digits(std::string_view text) {
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::optional<double> rfc3339_seconds(std::string_view text) {
  const auto m = rfc3339_pattern().match_at(text);
  if (!m) return std::nullopt;
  const std::int64_t year = digits(m->group(1)), month = digits(m->group(2)),
                     day = digits(m->group(3));
  const std::int64_t hour = digits(m->group(4)), minute = digits(m->group(5)),
                     second = digits(m->group(6));
  // Second 60 is let through for leap seconds and simply counts as the first second of the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  double seconds = static_cast<double>(
      unix_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      hour * 3600 + minute * 60 + second);
  // The group starts with the dot, so ".25" is read as "0.25".
  if (m->matched(7)) seconds += text_to_float("0" + std::string(m->group(7))).value_or(0.0);
  if (!m->matched(8)) {
    const double offset =
        static_cast<double>(digits(m->group(10)) * 3600 + digits(m->group(11)) * 60);
    // A positive offset is ahead of UTC and is subtracted: 02:00:00+02:00 becomes 00:00:00 UTC.
    seconds -= m->group(9) == "-" ? -offset : offset;
  }
  return seconds;
}

}  // namespace common_ratelimit

RateLimit::State RateLimit::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string RateLimit::debug() const {
  const State s = state();
  return fmt::format("RateLimit {{ state: ({}, {}), reset: {}, grace: {}s }}", s.remaining,
                     s.reset_time, reset_ == ResetForm::SecondsLeft ? "SecondsLeft" : "Rfc3339",
                     std::chrono::duration<double>(grace_).count());
}

RateLimitHandle rate_limit_new(ResetForm reset, Duration grace) {
  return std::make_shared<RateLimit>(reset, grace);
}

Result<std::optional<Duration>> rate_limit_wait(const RateLimit& limit, const Env& env) {
  // The fields are read directly under this lock; calling state() here would lock the same
  // non-recursive mutex twice.
  std::lock_guard lock(limit.mutex_);
  const double now = common_ratelimit::now_seconds(env);
  if (!(limit.state_.remaining <= 0) || limit.state_.reset_time <= now)
    return std::optional<Duration>{};
  // With the reset at 1000, the clock at 990 and a grace of 2 seconds, the pause is 12 seconds.
  return rate_limit_pause(limit.state_.reset_time - now +
                          std::chrono::duration<double>(limit.grace_).count());
}

void rate_limit_update(RateLimit& limit, const HttpResponse& response, const Env& env) {
  std::lock_guard lock(limit.mutex_);
  const auto remaining_text = response_header(response, "x-ratelimit-remaining");
  const auto remaining = remaining_text ? text_to_float(*remaining_text) : std::nullopt;
  if (!remaining) return;
  // Stored before the reset header is looked at, so a reply without a usable reset time still
  // updates the count and keeps the earlier time.
  limit.state_.remaining = *remaining;
  const auto reset_text = response_header(response, "x-ratelimit-reset");
  if (!reset_text) return;
  const std::string_view reset = trim_text(*reset_text);
  std::optional<double> reset_time;
  if (limit.reset_ == ResetForm::SecondsLeft) {
    if (const auto left = text_to_float(reset))
      reset_time = *left + common_ratelimit::now_seconds(env);
  } else {
    reset_time = common_ratelimit::rfc3339_seconds(reset);
  }
  if (reset_time && std::isfinite(*reset_time)) limit.state_.reset_time = *reset_time;
}

PlanStep rate_limited_step(const RateLimit& limit, const Env& env, PlanStep step) {
  auto wait = rate_limit_wait(limit, env);
  if (!wait) return PlanStep::failed(std::move(wait.error()));
  if (!*wait) return step;
  // The step is moved out of the closure, so the closure can deliver it just once.
  return wait_step(**wait, [step = std::move(step)]() mutable { return std::move(step); });
}

}  // namespace tidewing::services
