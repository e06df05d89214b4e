/*
 * Checks how label_step carries a label down a plan, so that a failure names its target. A failure
 * already in the plan is labelled at once; where a step has a continuation, the label goes on what
 * the continuation returns, so the tests call the handler or next by hand to see it. Nothing is
 * sent or run here: the tests compare step kinds and the failure text read through failed_text.
 */
#include "core/plan.hpp"

#include <gtest/gtest.h>

#include "support/recording_platform.hpp"

namespace plan_test {

namespace tw = tidewing;

namespace {

// A step of another kind gives a marker text, so a wrong kind shows up as a readable mismatch and
// not as a null pointer.
std::string failed_text(const tw::PlanStep& step) {
  const auto* failed = step.as<tw::plan::Failed>();
  return failed ? failed->error.display() : std::string("<not failed>");
}

TEST(LabelStep, FailedDoneAndDatagram) {
  auto failed = tw::label_step(tw::PlanStep::failed(tw::NotifyError::transient("boom")), "ops");
  EXPECT_EQ(failed_text(failed), "ops: transport error: boom");
  // The label is a context wrapped around the error, not text pasted into it.
  EXPECT_TRUE(failed.as<tw::plan::Failed>()->error.is<tw::error::Context>());
  EXPECT_TRUE(tw::label_step(tw::PlanStep::done(), "x").is<tw::plan::Done>());
  // A datagram has no continuation whose failure could be labelled, so it keeps its kind and
  // payload.
  auto datagram =
      tw::label_step(tw::PlanStep::datagram({"payload", tw::UdpTarget{"127.0.0.1", 514}}), "x");
  ASSERT_TRUE(datagram.is<tw::plan::Datagram>());
  EXPECT_EQ(datagram.as<tw::plan::Datagram>()->request.payload, "payload");
}

TEST(LabelStep, RequestHandlerLabelsOnlyFailures) {
  struct Case {
    std::function<tw::PlanStep()> returned;
    std::string expect;  // "done", "request" or the failure text
  };
  // The handler's return value decides: done has nothing to label, a failure gains the prefix u1,
  // and a further request goes through as it is.
  const Case cases[] = {
      {[] { return tw::PlanStep::done(); }, "done"},
      {[] { return tw::PlanStep::failed(tw::NotifyError::service("e")); }, "u1: service error: e"},
      {[] {
         return tw::PlanStep::request(
             tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1/next"),
             [](tw::Result<tw::HttpResponse>) {
               return tw::PlanStep::failed(tw::NotifyError::service("inner"));
             });
       },
       "request"},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's case by reference, which holds because it is called within
    // the same pass.
    auto step = tw::PlanStep::request(tw::new_request(tw::HttpMethod::Post, "http://127.0.0.1/"),
                                      [&](tw::Result<tw::HttpResponse>) { return c.returned(); });
    auto labelled = tw::label_step(std::move(step), "u1");
    auto* request = labelled.as<tw::plan::Request>();
    ASSERT_NE(request, nullptr);
    // The status is a plain 200, so a failure seen below comes from the handler and not from the
    // response.
    auto next = request->prepared.handler(tw::test::http_response(200));
    if (c.expect == "done") {
      EXPECT_TRUE(next.is<tw::plan::Done>());
    } else if (c.expect == "request") {
      // The next request is passed on without the label: its own failure stays unlabelled.
      auto* inner = next.as<tw::plan::Request>();
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(failed_text(inner->prepared.handler(tw::test::http_response(200))),
                "service error: inner");
    } else {
      EXPECT_EQ(failed_text(next), c.expect);
    }
  }
}

TEST(LabelStep, ListsKeepKindAndOrder) {
  std::vector<tw::PlanStep> steps;
  steps.push_back(tw::PlanStep::failed(tw::NotifyError::service("a")));
  steps.push_back(tw::PlanStep::done());
  // The label goes to each element on its own; the count and the done step must survive it.
  auto all = tw::label_step(tw::PlanStep::all(std::move(steps)), "L");
  auto* list = all.as<tw::plan::All>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->steps.size(), 2u);
  EXPECT_EQ(failed_text(list->steps[0]), "L: service error: a");
  EXPECT_TRUE(list->steps[1].is<tw::plan::Done>());

  std::vector<tw::PlanStep> seq;
  seq.push_back(tw::PlanStep::failed(tw::NotifyError::service("b")));
  // The kind matters to the runner: a sequence stops at its first failure, while the other list
  // runs every element.
  EXPECT_TRUE(tw::label_step(tw::PlanStep::sequence(std::move(seq)), "L").is<tw::plan::Sequence>());
}

TEST(LabelStep, LabelledKeepsItsKeyAndLabelsItsInner) {
  // Two labels with different jobs: x is the key by which the runner remembers an accepted
  // request, y is the prefix for errors. Replacing the key would make a repeated run send that
  // request again.
  auto step = tw::labelled_request_step(tw::PlanStep::failed(tw::NotifyError::service("s")), "x");
  auto out = tw::label_step(std::move(step), "y");
  auto* labelled = out.as<tw::plan::Labelled>();
  ASSERT_NE(labelled, nullptr);
  EXPECT_EQ(labelled->label, "x");
  EXPECT_EQ(failed_text(*labelled->inner), "y: service error: s");
}

TEST(LabelStep, DeferredIsLabelledDeep) {
  // The inner plan does not exist until next is called, so the label has to wait for it and then
  // go through the sequence down to the failure.
  auto step = tw::deferred_step([] {
    std::vector<tw::PlanStep> seq;
    seq.push_back(tw::PlanStep::failed(tw::NotifyError::service("e")));
    return tw::PlanStep::sequence(std::move(seq));
  });
  auto out = tw::label_step(std::move(step), "z");
  auto next = out.as<tw::plan::Deferred>()->next();
  auto* seq = next.as<tw::plan::Sequence>();
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(failed_text(seq->steps.at(0)), "z: service error: e");
}

TEST(LabelStep, ContinuationVariantsAndWait) {
  // Generic, so one lambda can serve as the continuation for file, command and OS call outcomes.
  // It ignores its argument, so default-made outcomes are enough below.
  auto failing = [](auto) { return tw::PlanStep::failed(tw::NotifyError::service("f")); };
  auto file = tw::label_step(tw::file_step(tw::fileop::Probe{"/x"}, failing), "F");
  EXPECT_EQ(failed_text(file.as<tw::plan::File>()->next(tw::FileOutcome{})), "F: service error: f");
  auto command = tw::label_step(
      tw::command_step(tw::CommandRequest{.program = "true", .args = {}, .files = {}, .input = {}},
                       failing),
      "C");
  EXPECT_EQ(failed_text(command.as<tw::plan::Command>()->next(tw::CommandOutput{})),
            "C: service error: f");
  auto os = tw::label_step(tw::os_call_step(tw::OsCallRequest{}, failing), "O");
  EXPECT_EQ(failed_text(os.as<tw::plan::OsCall>()->next(tw::Result<void>{})),
            "O: service error: f");
  auto wait = tw::label_step(
      tw::wait_step(std::chrono::seconds(2),
                    [] { return tw::PlanStep::failed(tw::NotifyError::service("w")); }),
      "W");
  ASSERT_TRUE(wait.is<tw::plan::Wait>());
  // Wrapping the continuation must not lose the duration.
  EXPECT_EQ(wait.as<tw::plan::Wait>()->duration, std::chrono::seconds(2));
  EXPECT_EQ(failed_text(wait.as<tw::plan::Wait>()->next()), "W: service error: w");
}

}  // namespace

}  // namespace plan_test
