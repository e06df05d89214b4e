/*
 * Checks that a cloned request gets a body of its own with equal content, not a shared one, and
 * that steps built per target come in input order, labelled with their target.
 */
#include <gtest/gtest.h>

#include "core/plan.hpp"
#include "http/request.hpp"

namespace plan_builders_test {

namespace tw = tidewing;

namespace {

TEST(PlanBuilders, CloneRequest) {
  auto original =
      tw::set_body(tw::new_request(tw::HttpMethod::Post, "http://127.0.0.1/"), std::string("abc"));
  auto copy = tw::clone_request(original);
  EXPECT_EQ(copy.body_view(), "abc");
  EXPECT_NE(copy.body.get(), original.body.get());
}

TEST(PlanBuilders, LabelledTargetSteps) {
  const std::string targets[] = {"a", "b"};
  auto steps =
      tw::labelled_target_steps(targets, [](const std::string&) { return tw::PlanStep::done(); });
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].as<tw::plan::Labelled>()->label, "b");
}

}  // namespace

}  // namespace plan_builders_test
