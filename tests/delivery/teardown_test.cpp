// Teardown plans, extra stores and configuration entries in a run.
#include <gtest/gtest.h>

#include "support/notify_harness.hpp"

namespace teardown_test {

namespace tw = tidewing;

namespace {

// Logs out at teardown and keeps a second store beside the target's own.
class SessionService : public tw::NotifyService {
 public:
  // Static because the factory receives only a URL and can't hand a store to the service. It
  // outlives a test, so whoever sets it must reset it.
  static inline tw::StoreHandle extra;
  std::string debug() const override { return "SessionService"; }
  tw::PlanStep build_plan(const tw::PreparedMessage&,
                          const tw::SendContext& context) const override {
    // Changing both stores while the plan is built leaves them dirty, so the run has something to
    // write for each.
    context.store->set("token", "t1");
    if (extra) extra->set("keys", "k1");
    return tw::PlanStep::request(
        tw::new_request(tw::HttpMethod::Post, "http://127.0.0.1/send"),
        [](tw::Result<tw::HttpResponse> r) { return tw::step_from_result(tw::check_success(r)); });
  }
  std::vector<tw::StoreHandle> extra_resources(const tw::SendContext&) const override {
    // A null handle is never put in the list; without an extra store the list is empty.
    if (!extra) return {};
    return {extra};
  }
  // The plan ends whatever the logout returns, so a failed logout adds no error of its own.
  std::optional<tw::PlanStep> teardown_request(const tw::SendContext&) const override {
    return tw::PlanStep::request(tw::new_request(tw::HttpMethod::Post, "http://127.0.0.1/logout"),
                                 [](tw::Result<tw::HttpResponse>) { return tw::PlanStep::done(); });
  }
};

tw::Result<std::unique_ptr<tw::NotifyService>> make_session(const tw::ParsedUrl&) {
  return std::make_unique<SessionService>();
}

std::shared_ptr<const tw::ServiceDetails> session_kind() {
  tw::ServiceDetailsSpec spec;
  spec.id = "leaseprobe";
  spec.name = "Session";
  spec.schemes = {"leaseprobe"};
  spec.constructor = make_session;
  return tw::make_service_details(std::move(spec));
}

TEST(Teardown, NeverDeliveredTargetDoesNothing) {
  tw::test::NotifyHarness h;
  h.notifier.custom.push_back({session_kind(), nullptr});
  h.add("leaseprobe://127.0.0.1/");
  auto outcome =
      tw::run_sync(tw::run_teardown(h.notifier.targets[0], h.notifier.asset, h.platform));
  // No message went out, so there is nothing to log out from: the outcome is empty and no request
  // is made.
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(h.platform->requests.empty());
  h.notifier.closed = true;
}

TEST(Teardown, RunsAfterDeliveryAndBothStoresAreLoadedAndSaved) {
  tw::test::NotifyHarness h;
  h.notifier.asset.storage_mode = tw::StoreMode::Auto;
  h.notifier.asset.storage_path = "/state";
  // Opened under the same root and with the same platform's environment as the target's store, so
  // its file operations land in the same record.
  SessionService::extra =
      tw::open_store(std::filesystem::path("/state"), "e2ekeys", h.platform->env_handle());
  h.notifier.custom.push_back({session_kind(), nullptr});
  h.add("leaseprobe://127.0.0.1/");
  auto results = h.run_text("hi");
  EXPECT_TRUE(results.at(0).delivered());
  // The target's store lives in a directory named by this id, so the expected paths are built from
  // the result.
  const auto id = *results[0].storage_id;
  // Loads: the target's store first, then the extra one; saves in the same order.
  std::vector<std::string> order;
  // A probe marks the start of a load and a write marks a save. Other operations are left out, so
  // four entries describe the whole order.
  for (const auto& op : h.platform->file_ops) {
    if (std::holds_alternative<tw::fileop::Probe>(op) ||
        std::holds_alternative<tw::fileop::Write>(op))
      order.push_back(tw::test::file_op_path(op));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/state/" + id + "/cache.json", "/state/e2ekeys/cache.json",
                       "/state/" + id + "/cache.json", "/state/e2ekeys/cache.json"}));
  // Closing the notifier runs the teardown plan, which adds the logout as the second request after
  // the send.
  tw::run_sync(tw::close_notifier(h.notifier));
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_EQ(h.platform->requests[1].url(), "http://127.0.0.1/logout");
  SessionService::extra.reset();
}

TEST(ConfigEntries, FailedEntryComesLastWithItsError) {
  tw::test::NotifyHarness h;
  h.kind({.id = "jpost", .schema = "jpost"});
  h.add("jpost://127.0.0.1/ready");
  tw::ConfigEntry entry;
  entry.details = h.notifier.custom[0].details;
  entry.custom = h.notifier.custom[0].handle;
  // A valid URL is parsed first and its host replaced afterwards, so the placeholder never has to
  // pass the parser.
  auto url = tw::parse_url("jpost://host/x");
  ASSERT_TRUE(url);
  entry.url = std::move(*url);
  entry.url.host = "${nowhere}";
  // Names the variable the host needs. Nothing supplies it, so the entry becomes a failed result
  // instead of a target that is sent to.
  entry.template_names = {"nowhere"};
  tw::LoadedConfigItems loaded;
  loaded.messages = {"include skipped: too deep"};
  loaded.items.emplace_back(std::move(entry));
  auto warnings = std::make_shared<tw::WarningsList>();
  {
    // Only warnings raised while the entries are added are captured; the loader's own message is
    // passed on here.
    tw::WarningsScope scope(warnings);
    tw::add_config_targets(h.notifier, std::move(loaded));
  }
  EXPECT_EQ(warnings->snapshot(), (std::vector<std::string>{"include skipped: too deep"}));
  auto results = h.run_text("hi");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].delivered());
  EXPECT_EQ(results[1].label, "jpost:// (jpost service)");
  ASSERT_EQ(results[1].last_outcomes.size(), 1u);
  EXPECT_EQ(results[1].last_outcomes[0].error->display(),
            "jpost service: template variable 'nowhere' is not available; entry skipped");
  // The error is reported without any attempt, since nothing was sent for the skipped entry. It
  // still reaches the observer, which therefore sees two results.
  EXPECT_TRUE(results[1].attempts.empty());
  EXPECT_EQ(h.observed.size(), 2u);
  // One failed entry is enough for code 1, even though the other target was delivered.
  EXPECT_EQ(tw::delivery_outcome_code(results), 1);
}

}  // namespace

}  // namespace teardown_test
