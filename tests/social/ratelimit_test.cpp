// The shared rate-limit state: replies to waits as one table of cases, and updates and waits
// from two threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/civil.hpp"
#include "services/common/ratelimit.hpp"
#include "support/recording_platform.hpp"

namespace ratelimit_test {

namespace tw = tidewing;
namespace ts = tidewing::services;
namespace tt = tidewing::test;

namespace {

// Maps "no wait" to -1 so that the table can hold it in a plain double. A wait of zero length
// stays 0 and remains distinct from it.
double seconds_of(std::optional<tw::Duration> d) {
  return d ? std::chrono::duration<double>(*d).count() : -1;
}

TEST(RateLimit, RepliesToWaits) {
  const double now = tt::FakeEnv::kStartSeconds;
  // The instant 2030-01-01T00:00:00.500+01:00 is 23:00:00.5 UTC on the day before, which is why
  // the sum starts from 31 December 2029 and adds 23 hours and half a second.
  const double y2030 = static_cast<double>(tw::unix_from_civil(2029, 12, 31)) + 23 * 3600 + 0.5;
  struct Case {
    const char* name;
    ts::ResetForm form;
    tw::HeaderList headers;
    double remaining, reset_time;  // after the update
    double wait;                   // seconds, -1 for none (grace 0.5 s)
  };
  // A missing or unreadable remaining count leaves the state at remaining 1, reset 0, even if a
  // reset was sent. With a readable count but an unreadable reset, the count is stored and the
  // reset time is 0, which gives no wait. For the offset -0030, 03:05:05 means 03:35:05 UTC, 1860
  // s after the fake clock's start.
  const Case cases[] = {
      {"exhausted, 30 s left",
       ts::ResetForm::SecondsLeft,
       {{"X-RateLimit-Remaining", "0"}, {"x-ratelimit-reset", " 30 "}},
       0,
       now + 30,
       30.5},
      {"budget left",
       ts::ResetForm::SecondsLeft,
       {{"x-ratelimit-remaining", "5"}, {"x-ratelimit-reset", "30"}},
       5,
       now + 30,
       -1},
      {"RFC 3339 with fraction and offset",
       ts::ResetForm::Rfc3339,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "2030-01-01T00:00:00.500+01:00"}},
       0,
       y2030,
       y2030 - now + 0.5},
      {"RFC 3339 Z, space, compact offset",
       ts::ResetForm::Rfc3339,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "2024-01-02 03:05:05-0030"}},
       0,
       now + 60 + 1800,
       60 + 1800 + 0.5},
      {"month 13",
       ts::ResetForm::Rfc3339,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "2030-13-01T00:00:00Z"}},
       0,
       0,
       -1},
      {"no offset",
       ts::ResetForm::Rfc3339,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "2030-01-01T00:00:00"}},
       0,
       0,
       -1},
      {"remaining not a number",
       ts::ResetForm::SecondsLeft,
       {{"x-ratelimit-remaining", "abc"}, {"x-ratelimit-reset", "30"}},
       1,
       0,
       -1},
      {"no remaining", ts::ResetForm::SecondsLeft, {{"x-ratelimit-reset", "30"}}, 1, 0, -1},
      {"reset not a number",
       ts::ResetForm::SecondsLeft,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "soon"}},
       0,
       0,
       -1},
      {"reset in the past",
       ts::ResetForm::SecondsLeft,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "-5"}},
       0,
       now - 5,
       -1},
  };
  for (const auto& c : cases) {
    // Clock and state are new for each row, so nothing stored by an earlier reply can show up in a
    // later one.
    tt::FakeEnv env;
    auto limit = ts::rate_limit_new(c.form, std::chrono::milliseconds(500));
    ts::rate_limit_update(*limit, tt::http_response(200, "", c.headers), env);
    EXPECT_EQ(limit->state().remaining, c.remaining) << c.name;
    EXPECT_NEAR(limit->state().reset_time, c.reset_time, 1e-6) << c.name;
    // The result has two layers: the outer one tells failure from success, the inner one is empty
    // when there is nothing to wait for. The ASSERT below checks the outer layer before it is
    // dereferenced.
    const auto wait = ts::rate_limit_wait(*limit, env);
    ASSERT_TRUE(wait) << c.name;
    EXPECT_NEAR(seconds_of(*wait), c.wait, 1e-6) << c.name;
  }

  // The wait shrinks with the time passed since the reply and ends at the reset.
  tt::FakeEnv env;
  auto limit = ts::rate_limit_new(ts::ResetForm::SecondsLeft, std::chrono::seconds(10));
  ts::rate_limit_update(
      *limit,
      tt::http_response(200, "", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "30"}}),
      env);
  env.advance(std::chrono::seconds(12));
  // The reset is 30 s after the reply and 12 s have passed, so 18 s are left, plus the 10 s grace.
  EXPECT_NEAR(seconds_of(ts::rate_limit_wait(*limit, env).value()), 28, 1e-6);
  env.advance(std::chrono::seconds(18));
  // Now 12 + 18 = 30 s have passed. Once the reset is reached there is no wait at all, so the
  // grace extends a running wait but does not start one.
  EXPECT_FALSE(ts::rate_limit_wait(*limit, env).value());

  // A reset beyond any Duration fails as a 429 carrying the largest delay.
  ts::rate_limit_update(
      *limit,
      tt::http_response(200, "", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1e300"}}),
      env);
  // The update itself accepts 1e300; the failure appears when the time left has to become a
  // Duration.
  const auto far = ts::rate_limit_wait(*limit, env);
  ASSERT_FALSE(far);
  const auto* retry = far.error().as<tw::error::HttpRetry>();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 429);
  EXPECT_EQ(retry->delay, tw::Duration::max());
}

// The calls with .value() check the inner optional: negative and non-finite input succeeds with no
// wait. The 1e10 line checks the outer result, because a finite number that is too large is an
// error. Zero is a real wait of zero length.
TEST(RateLimit, PauseConversion) {
  EXPECT_FALSE(ts::rate_limit_pause(-1).value());
  EXPECT_FALSE(ts::rate_limit_pause(std::nan("")).value());
  EXPECT_FALSE(ts::rate_limit_pause(-INFINITY).value());
  EXPECT_FALSE(ts::rate_limit_pause(INFINITY).value());  // non-finite: no wait
  EXPECT_FALSE(ts::rate_limit_pause(1e10));              // beyond the 292 years a Duration holds
  EXPECT_EQ(ts::rate_limit_pause(1.5).value().value(), std::chrono::milliseconds(1500));
  EXPECT_EQ(ts::rate_limit_pause(0).value().value(), tw::Duration::zero());
}

// The conversion under rate_limit_pause and Matrix's retry_after_ms: units, cutting toward
// zero, and the limit of 2^63 ns (about 9.22e9 s) on either side.
TEST(RateLimit, WaitDurationUnitsAndLimit) {
  using std::milli;
  // The template argument names the unit of the number passed in; without it the number means
  // seconds.
  EXPECT_EQ(ts::wait_duration<milli>(2500), std::chrono::milliseconds(2500));
  // 1.5e-6 ms is 1.5 ns, and the fraction is cut off, leaving 1 ns.
  EXPECT_EQ(ts::wait_duration<milli>(1.5e-6), std::chrono::nanoseconds(1));
  EXPECT_EQ(ts::wait_duration(9.2e9), std::chrono::seconds(9'200'000'000));
  EXPECT_EQ(ts::wait_duration<milli>(9.2e12), std::chrono::seconds(9'200'000'000));
  // Here every unusable number gives no value, including infinity and -1e-9, which is a single
  // nanosecond below zero.
  for (const double seconds : {9.3e9, 1e300, static_cast<double>(INFINITY), -1e-9, std::nan("")})
    EXPECT_FALSE(ts::wait_duration(seconds)) << seconds;
  // 9.3e12 ms is 9.3e9 s, so the limit applies after the unit has been taken into account.
  EXPECT_FALSE(ts::wait_duration<milli>(9.3e12));
}

TEST(RateLimit, UpdatesAndWaitsFromTwoThreads) {
  // The clock is not moved during this test, so both threads can work with fixed distances of 100
  // and 200 seconds.
  tt::FakeEnv env;
  // With zero grace the wait for the exhausted pair is exactly the 100 s up to its reset.
  auto limit = ts::rate_limit_new(ts::ResetForm::SecondsLeft, tw::Duration::zero());
  // Each update writes a pair that belongs together: remaining 0 with reset 100, or remaining 7
  // with reset 200. A reader must never see remaining 0 with reset 200.
  const auto exhausted =
      tt::http_response(200, "", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "100"}});
  const auto spare =
      tt::http_response(200, "", {{"x-ratelimit-remaining", "7"}, {"x-ratelimit-reset", "200"}});
  // The reader records a mismatch in this flag, and the one expectation runs on the main thread
  // after both joins.
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    // Even rounds store the spare pair and odd rounds the exhausted one, so the state changes with
    // each update.
    for (int i = 0; i < 20000; ++i) ts::rate_limit_update(*limit, i % 2 ? exhausted : spare, env);
  });
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      // Both numbers must come from a single state() call; two calls could straddle an update and
      // report a mismatch that was not there. Before the first update the state is neither 0 nor 7
      // remaining, so it passes both checks.
      const auto s = limit->state();
      const double left = s.reset_time - tt::FakeEnv::kStartSeconds;
      if (s.remaining == 0 && std::abs(left - 100) > 1e-6) torn = true;
      if (s.remaining == 7 && std::abs(left - 200) > 1e-6) torn = true;
      const auto wait = ts::rate_limit_wait(*limit, env);
      // The wait is taken after another possible update, so it may differ from the state read
      // above. Either no wait or 100 s is right; 200 s would mean remaining 0 was paired with the
      // spare reset.
      if (!wait || (*wait && std::abs(seconds_of(*wait) - 100) > 1e-6)) torn = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn);
}

}  // namespace

}  // namespace ratelimit_test
