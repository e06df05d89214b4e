/*
 * Checks delivery from three sides: the outcome code worked out from finished results, whole
 * notifier runs over a recording harness, and the limiter that hands permits to coroutines. The
 * harness tests register kinds, add target URLs, queue responses and only then run; afterwards
 * they read the requests, sleeps and file operations that the platform recorded. The limiter tests
 * drive coroutines by hand through a loop, so the test itself decides when a parked chunk goes on.
 */
#include "core/notifier.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/hand_loop.hpp"
#include "support/notify_harness.hpp"

namespace notifier_test {

namespace tw = tidewing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// An outcome without an error counts as a success; the label is left out as well.
tw::StepOutcome ok() { return {std::nullopt, std::nullopt}; }
tw::StepOutcome bad(tw::NotifyError e) { return {std::nullopt, std::move(e)}; }

// Each inner list is one attempt of the same target, in the order they were made.
tw::TargetResult result_of(std::vector<std::vector<tw::StepOutcome>> attempts) {
  tw::TargetResult r;
  for (auto& outcomes : attempts)
    r.attempts.push_back(tw::DeliveryAttempt{std::move(outcomes), {}});
  // The outcomes were moved into the attempts above, so the last ones are copied back from there;
  // with no attempts both members stay empty.
  if (!r.attempts.empty()) r.last_outcomes = r.attempts.back().outcomes;
  return r;
}

TEST(Outcome, Codes) {
  const auto timeout = tw::NotifyError::transport_unknown("timed out (receive)");
  // The label wraps this error. It is the last attempt of the first target in case 3, so that case
  // gives 4 only if the time-out is still recognised under its label.
  const auto connect_timeout =
      tw::label_error(tw::NotifyError::transient("timed out (connect)"), "ops");
  const auto other = tw::NotifyError::http_status(500);
  struct Case {
    std::vector<tw::TargetResult> results;
    int code;
  };
  std::vector<Case> cases;
  // No results give 3, full delivery 0, partial delivery 1, no delivery 2, and no delivery with
  // nothing but time-outs 4.
  cases.push_back({{}, 3});
  cases.push_back({{result_of({{ok()}}), result_of({{ok(), ok()}})}, 0});
  cases.push_back({{result_of({{ok()}}), result_of({{bad(other)}})}, 1});
  cases.push_back(
      {{result_of({{bad(timeout)}, {bad(connect_timeout)}}), result_of({{bad(timeout)}})}, 4});
  // One time-out beside another failure is not enough for 4.
  cases.push_back({{result_of({{bad(timeout)}}), result_of({{bad(other)}})}, 2});
  cases.push_back({{result_of({{bad(other)}, {ok()}})}, 0});  // the last attempt counts
  // One success inside an otherwise failed attempt already makes the run partial, though no target
  // was fully delivered.
  cases.push_back({{result_of({{ok(), bad(other)}}), result_of({{bad(other)}})}, 1});
  cases.push_back({{result_of({})}, 2});  // no attempts at all (a failed entry has its error only)
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(tw::delivery_outcome_code(cases[i].results), cases[i].code) << "case " << i;
  // An attempt without outcomes is classed as 4, while a result without attempts gives code 2
  // above; the two kinds of empty must stay apart.
  EXPECT_EQ(tw::attempt_class(tw::DeliveryAttempt{}), 4);
  auto settled = result_of({{bad(other)}});
  settled.settled = true;
  // A settled failure and a delivered target both count as settled. An empty list does not, so a
  // run that selected nothing cannot pass for a finished one.
  EXPECT_TRUE(tw::all_targets_settled(std::vector{settled, result_of({{ok()}})}));
  EXPECT_FALSE(tw::all_targets_settled(std::vector<tw::TargetResult>{}));
}

TEST(Notifier, ThrottledKindFormsOneChunkWithTheThrottleBetweenTargets) {
  tw::test::NotifyHarness h;
  // Only one kind has a throttle, and its targets are added alternately with the fast ones, so
  // they have to be grouped by kind to be spaced correctly.
  h.kind({.id = "jslow", .schema = "jslow", .throttle = milliseconds(1200)});
  h.kind({.id = "jfast", .schema = "jfast"});
  h.add("jslow://127.0.0.1/a")
      .add("jfast://127.0.0.1/b")
      .add("jslow://127.0.0.1/c")
      .add("jfast://127.0.0.1/d");
  auto results = h.run_text("hi");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(tw::delivery_outcome_code(results), 0);
  // Two slow targets have one gap between them, so a wait before the first or after the last would
  // show up as an extra entry.
  EXPECT_EQ(h.platform->sleeps, (std::vector<tw::Duration>{milliseconds(1200)}));
  // Times are looked up by URL because the order of the requests is not what this test fixes.
  std::map<std::string, tw::MonoTime> at;
  for (const auto& r : h.platform->requests) at[r.url()] = r.at;
  EXPECT_GE(at["http://127.0.0.1/c"] - at["http://127.0.0.1/a"], milliseconds(1200));
  // The unthrottled targets never wait: the one sleep is the throttle of the slow chunk.
  EXPECT_EQ(at["http://127.0.0.1/d"] - at["http://127.0.0.1/b"], tw::Duration::zero());
  // Results in target order whatever the order of the deliveries.
  std::vector<std::string> labels;
  for (const auto& r : results) labels.push_back(r.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"jslow:// (jslow service)", "jfast:// (jfast service)",
                                      "jslow:// (jslow service)", "jfast:// (jfast service)"}));
  EXPECT_EQ(h.observed.size(), 4u);
}

TEST(Notifier, SequentialRunsInIndexOrderWithThrottles) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jslow", .schema = "jslow", .throttle = milliseconds(1200)});
  h.kind({.id = "jfast", .schema = "jfast"});
  // Without chunks the targets run strictly by index. Targets 2 and 4 still share a throttle,
  // which makes one gap and one sleep although target 3 lies between them.
  h.notifier.sequential = true;
  h.add("jfast://127.0.0.1/1")
      .add("jslow://127.0.0.1/2")
      .add("jfast://127.0.0.1/3")
      .add("jslow://127.0.0.1/4");
  h.run_text("hi");
  std::vector<std::string> urls;
  for (const auto& r : h.platform->requests) urls.push_back(r.url());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1/1", "http://127.0.0.1/2",
                                            "http://127.0.0.1/3", "http://127.0.0.1/4"}));
  EXPECT_EQ(h.platform->sleeps, (std::vector<tw::Duration>{milliseconds(1200)}));
}

TEST(Notifier, PriorityFallBackSettlesTheFailedLevel) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  // The number before the colon is the priority level: both targets match ops, but level 2 is
  // tried only once level 1 has failed.
  h.add("jpost://127.0.0.1/first?tag=1:ops").add("jpost://127.0.0.1/second?tag=2:ops");
  // Responses are used up in request order, so the first level gets the 500 and the second the
  // 200.
  h.platform->respond(500).respond(200);
  tw::TagFilter filter{std::vector<std::vector<std::string>>{{"ops"}}, true};
  auto results = h.run(tw::test::text_notification("hi"), filter);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].delivered());
  // The failure is marked settled because a later level delivered the message, which is why the
  // code below is 0. The delivered result needs no mark of its own.
  EXPECT_TRUE(results[0].settled);
  EXPECT_TRUE(results[1].delivered());
  EXPECT_FALSE(results[1].settled);
  EXPECT_TRUE(tw::all_targets_settled(results));
  EXPECT_EQ(tw::delivery_outcome_code(results), 0);
  // The second level only ran because the first failed.
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[1].url(), "http://127.0.0.1/second");
}

TEST(Notifier, DeliveredFirstLevelEndsTheGroup) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  h.add("jpost://127.0.0.1/first?tag=1:ops").add("jpost://127.0.0.1/second?tag=2:ops");
  tw::TagFilter filter{std::vector<std::vector<std::string>>{{"ops"}}, true};
  auto results = h.run(tw::test::text_notification("hi"), filter);
  // A level that was not tried leaves no result at all, so two matching targets give one entry.
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(h.platform->requests.size(), 1u);
}

TEST(Notifier, TagRetryCountOverridesTheUrl) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  h.add("jpost://127.0.0.1/x?tag=ops");
  h.platform->respond(500).respond(500).respond(200);
  // The number after the colon in the filter is a retry count: 2 retries plus the first attempt
  // make the 3 attempts that use up 500, 500 and 200.
  tw::TagFilter filter{std::vector<std::vector<std::string>>{{"ops:2"}}, true};
  auto results = h.run(tw::test::text_notification("hi"), filter);
  EXPECT_EQ(results.at(0).attempts.size(), 3u);
  EXPECT_TRUE(results.at(0).delivered());
}

TEST(Notifier, NoSelectedTargetsGivesCodeThree) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  h.add("jpost://127.0.0.1/x?tag=ops");
  tw::TagFilter filter{std::vector<std::vector<std::string>>{{"dev"}}, true};
  auto results = h.run(tw::test::text_notification("hi"), filter);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(tw::delivery_outcome_code(results), 3);
}

TEST(Notifier, StorageIdAndStoreOfATargetWithIdentity) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  h.add("jpost://user:pw@127.0.0.1/x");
  // Set before the run; the store path checked below is this directory joined with the storage id
  // from the result.
  h.notifier.asset.storage_mode = tw::StoreMode::Auto;
  h.notifier.asset.storage_path = "/var/tw";
  auto results = h.run_text("hi");
  ASSERT_TRUE(results.at(0).storage_id);
  EXPECT_EQ(results[0].storage_id->size(), h.notifier.asset.storage_uid_length);
  auto store = h.notifier.targets[0].state->store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), std::filesystem::path("/var/tw") / *results[0].storage_id);
  // The load probed cache.json; nothing was changed, so nothing was written.
  ASSERT_FALSE(h.platform->file_ops.empty());
  EXPECT_TRUE(std::holds_alternative<tw::fileop::Probe>(h.platform->file_ops[0]));
  EXPECT_EQ(h.platform->file_ops.size(), 1u);
  tw::run_sync(tw::close_notifier(h.notifier));
  EXPECT_TRUE(h.notifier.closed);
}

TEST(ParallelLimit, ReadFromText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t limit;
  };
  // Absent or unreadable text falls back to 128, and that includes a bare sign, a minus or a
  // leading space. 0 is kept as given. The largest 64-bit value is accepted, while one more falls
  // back to 128 and does not wrap round to 0.
  const Case cases[] = {{std::nullopt, 128},
                        {"", 128},
                        {"+", 128},
                        {"1", 1},
                        {"+7", 7},
                        {"0", 0},
                        {"abc", 128},
                        {"-1", 128},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 128},
                        {"\xff", 128},
                        {" 4", 128}};
  for (const auto& c : cases)
    EXPECT_EQ(tw::parse_parallel_limit(c.text), c.limit) << c.text.value_or("<none>");
}

using tw::test::Loop;
using tw::test::Yield;

// The permit lives in the coroutine frame, across the yield, until the chunk ends or is destroyed;
// that keeps the others waiting. The limiter, loop and order are held by reference and must
// outlive the task.
tw::Task<int> chunk(tw::DeliveryLimiter& limiter, Loop& loop, std::vector<int>& order, int id) {
  auto permit = co_await limiter.acquire();
  order.push_back(id);
  co_await Yield{loop};
  co_return id;
}

TEST(DeliveryLimiter, ChunksRunOneAfterAnotherInTheOrderTheyAsked) {
  tw::DeliveryLimiter limiter(1);
  Loop loop;
  std::vector<int> order;
  std::vector<tw::Task<int>> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(chunk(limiter, loop, order, i));
  auto results = tw::run_sync(tw::when_all(std::move(chunks)), [&] {
    // One chunk holds the permit, the others wait their turn.
    EXPECT_EQ(limiter.free_permits(), 0u);
    // Chunks move from the queue to the order one at a time, so the sum stays 4: 1 started and 3
    // waiting, then 2 and 2, and so on.
    EXPECT_EQ(limiter.waiting() + order.size(), 4u);
    return loop.turn();
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(limiter.free_permits(), 1u);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST(DeliveryLimiter, WithoutALimitEveryChunkRunsAtOnce) {
  // A limit of 0 means no limit, the same 0 that parse_parallel_limit lets through.
  tw::DeliveryLimiter limiter(0);
  Loop loop;
  std::vector<int> order;
  std::vector<tw::Task<int>> chunks;
  for (int i = 0; i < 3; ++i) chunks.push_back(chunk(limiter, loop, order, i));
  bool all_started = false;
  tw::run_sync(tw::when_all(std::move(chunks)), [&] {
    all_started = all_started || order.size() == 3;
    return loop.turn();
  });
  EXPECT_TRUE(all_started);
}

TEST(DeliveryLimiter, DroppedWaiterLeavesTheQueue) {
  tw::DeliveryLimiter limiter(1);
  Loop loop;
  std::vector<int> order;
  auto first = chunk(limiter, loop, order, 0);
  tw::resume_with(first.handle(), {});  // holds the permit, parked in the loop
  {
    // Destroyed at the end of this scope while still queued. It has to take itself off the queue,
    // or the limiter could later resume a frame that is gone.
    auto second = chunk(limiter, loop, order, 1);
    tw::resume_with(second.handle(), {});
    EXPECT_EQ(limiter.waiting(), 1u);
  }
  EXPECT_EQ(limiter.waiting(), 0u);
  auto third = chunk(limiter, loop, order, 2);
  tw::resume_with(third.handle(), {});
  EXPECT_EQ(limiter.waiting(), 1u);
  // Draining the loop ends the first chunk, whose permit then passes to the third. The id 1 never
  // shows up because its chunk never got past acquire.
  while (loop.turn()) {
  }
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(limiter.free_permits(), 1u);
}

}  // namespace

}  // namespace notifier_test
