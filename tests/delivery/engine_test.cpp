#include "core/engine.hpp"

#include <gtest/gtest.h>

#include "support/notify_harness.hpp"

namespace engine_test {

namespace tw = tidewing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct Harness : tw::test::NotifyHarness {
  Harness() { kind({.id = "jpost", .schema = "jpost"}); }
};

std::vector<std::string> errors_of(const tw::DeliveryAttempt& attempt) {
  std::vector<std::string> out;
  for (const auto& o : attempt.outcomes) out.push_back(o.error ? o.error->display() : "ok");
  return out;
}

TEST(Engine, RetriesServerErrorsWithThePauseAndTheExactWarnings) {
  Harness h;
  h.add("jpost://127.0.0.1:8080/hook?retry=2");
  h.platform->respond(500).respond(500).respond(500);
  auto results = h.run_text("hello");
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  ASSERT_EQ(r.attempts.size(), 3u);
  EXPECT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->sleeps, (std::vector<tw::Duration>{milliseconds(500), milliseconds(500)}));
  const std::vector<std::string> expected = {
      "HTTP 500 Internal server error.", "jpost service: attempt 1/3 failed; trying again",
      "HTTP 500 Internal server error.", "jpost service: attempt 2/3 failed; trying again",
      "HTTP 500 Internal server error.",
  };
  EXPECT_EQ(h.warnings_logged(), expected);
  // The result's warnings hold each text once.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{expected[0], expected[1], expected[3]}));
  EXPECT_EQ(r.label, "jpost:// (jpost service)");
  EXPECT_EQ(r.service_id, "jpost");
  EXPECT_EQ(errors_of(r.attempts[2]),
            (std::vector<std::string>{"HTTP 500 Internal server error."}));
  EXPECT_EQ(tw::delivery_outcome_code(results), 2);
  auto body = h.platform->requests[0].json();
  EXPECT_EQ(body["body"], "hello");
}

TEST(Engine, FailuresThatAreNotRetried) {
  struct Case {
    tw::Result<tw::HttpResponse> answer;
    std::string warning;
  };
  const Case cases[] = {
      {tw::test::http_response(401),
       "jpost service: not retrying (auth): HTTP 401 Verification Failed."},
      {tw::test::http_response(404, "no such hook"),
       "jpost service: not retrying (invalid_target): HTTP 404: no such hook"},
      {tw::Result<tw::HttpResponse>(std::unexpect,
                                    tw::NotifyError::transport_unknown("timed out (receive)")),
       "jpost service: not retrying (unknown): transport error: timed out (receive)"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.add("jpost://127.0.0.1/hook?retry=3");
    h.platform->respond(c.answer);
    auto results = h.run_text("hi");
    EXPECT_EQ(results.at(0).attempts.size(), 1u) << c.warning;
    EXPECT_TRUE(h.platform->sleeps.empty());
    EXPECT_EQ(h.warnings_logged().back(), c.warning);
  }
}

TEST(Engine, TransientTransportFailureIsRetried) {
  Harness h;
  h.add("jpost://127.0.0.1/hook?retry=1&wait=2");
  h.platform->fail_send(tw::NotifyError::transient("127.0.0.1:80: Connection refused"))
      .respond(200);
  auto results = h.run_text("hi");
  ASSERT_EQ(results.at(0).attempts.size(), 2u);
  EXPECT_EQ(h.platform->sleeps, (std::vector<tw::Duration>{seconds(2)}));
  EXPECT_EQ(tw::delivery_outcome_code(results), 0);
}

TEST(Engine, RateLimitedPauses) {
  struct Case {
    std::optional<std::string> retry_after;
    std::size_t attempts;
    std::vector<tw::Duration> sleeps;
    std::string last_warning;
  };
  const Case cases[] = {
      {"2", 2, {seconds(2)}, "jpost service: attempt 1/2 failed; trying again"},
      {"300", 2, {seconds(300)}, "jpost service: attempt 1/2 failed; trying again"},
      {"301", 1, {}, "jpost service: not retrying; the service asked to wait 301s"},
      {std::nullopt, 2, {milliseconds(500)}, "jpost service: attempt 1/2 failed; trying again"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.add("jpost://127.0.0.1/hook?retry=1");
    tw::HeaderList headers;
    if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
    h.platform->respond(429, "", headers).respond(200);
    auto results = h.run_text("hi");
    EXPECT_EQ(results.at(0).attempts.size(), c.attempts) << c.retry_after.value_or("none");
    EXPECT_EQ(h.platform->sleeps, c.sleeps) << c.retry_after.value_or("none");
    EXPECT_EQ(h.warnings_logged().back(), c.last_warning);
  }
}

TEST(Engine, SplitMessageResumesAtTheFailedPiece) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jshort", .schema = "jshort", .title_maxlen = 0, .body_maxlen = 10});
  h.add("jshort://127.0.0.1/hook?retry=1&overflow=split");
  h.platform->respond(200).respond(500).respond(200).respond(200);
  auto results = h.run_text("Hello world. This is long.");
  const auto& r = results.at(0);
  ASSERT_EQ(r.attempts.size(), 2u);
  std::vector<std::string> bodies;
  for (const auto& request : h.platform->requests) bodies.push_back(request.json()["body"]);
  EXPECT_EQ(bodies, (std::vector<std::string>{"Hello", "world.", "world.", "This is", "long."}));
  const auto debug = h.sink->messages(tw::log::Level::Debug);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "jshort service: piece 1 already accepted; skipping"),
      debug.end());
  EXPECT_TRUE(r.delivered());
}

TEST(Engine, LabelledStepsOfAnAllAreSkippedOnRetry) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jfan", .schema = "jfan", .handler = tw::test::fan_out_plan});
  h.add("jfan://127.0.0.1/a/b/c?retry=1");
  h.platform->respond(200).respond(500).respond(200).respond(200);
  auto results = h.run_text("hi");
  const auto& r = results.at(0);
  ASSERT_EQ(r.attempts.size(), 2u);
  ASSERT_EQ(h.platform->requests.size(), 4u);
  EXPECT_EQ(h.platform->requests[3].url(), "http://127.0.0.1/b");
  EXPECT_EQ(errors_of(r.attempts[0]),
            (std::vector<std::string>{"ok", "HTTP 500 Internal server error.", "ok"}));
  EXPECT_EQ(r.attempts[0].outcomes[1].label, "b");
  EXPECT_EQ(errors_of(r.attempts[1]), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(h.warnings_logged().front(), "b: HTTP 500 Internal server error.");
}

TEST(Engine, WithoutRetriesNothingIsRememberedOrSkipped) {
  tw::test::NotifyHarness h;
  std::vector<bool> had_memory;
  h.kind({.id = "jmem",
          .schema = "jmem",
          .handler = [&](const tw::PreparedMessage& m, const tw::CustomService& s,
                         const tw::SendContext& c) {
            had_memory.push_back(c.delivery_memory != nullptr);
            return tw::test::post_json_plan(m, s, c);
          }});
  h.add("jmem://127.0.0.1/x").add("jmem://127.0.0.1/y?retry=1");
  h.run_text("hi");
  EXPECT_EQ(had_memory, (std::vector<bool>{false, true}));
}

TEST(Engine, PreparationFailureIsOneAttemptWithoutRetry) {
  Harness h;
  h.add("jpost://127.0.0.1/hook?retry=3");
  auto results = h.run_text("");
  const auto& r = results.at(0);
  ASSERT_EQ(r.attempts.size(), 1u);
  EXPECT_EQ(
      errors_of(r.attempts[0]),
      (std::vector<std::string>{"invalid message: no message body or attachment was specified"}));
  EXPECT_TRUE(h.platform->requests.empty());
  EXPECT_TRUE(h.platform->sleeps.empty());
}

TEST(Engine, AcceptedAttemptThatRecordedNothingGetsOneCleanOutcome) {
  tw::test::NotifyHarness h;
  h.kind(
      {.id = "jnil",
       .schema = "jnil",
       .handler = [](const tw::PreparedMessage&, const tw::CustomService&, const tw::SendContext&) {
         std::vector<tw::PlanStep> steps;
         steps.push_back(tw::file_step(tw::fileop::Read{"/missing", 0},
                                       [](auto) { return tw::PlanStep::done(); }));
         steps.push_back(tw::PlanStep::all({}));
         return tw::PlanStep::sequence(std::move(steps));
       }});
  h.add("jnil://127.0.0.1/");
  auto results = h.run_text("hi");
  EXPECT_EQ(errors_of(results.at(0).attempts.at(0)), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(results.at(0).attempts.at(0).outcomes.at(0).label, std::nullopt);
  EXPECT_EQ(tw::delivery_outcome_code(results), 0);
}

}  // namespace

}  // namespace engine_test
