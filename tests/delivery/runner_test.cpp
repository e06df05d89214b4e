/*
 * Runs plans against a recording platform and checks what the runner sent, slept, wrote and
 * reported. A test builds steps and usually hands them to the fixture, then reads requests, sleeps
 * and file operations from the platform, outcomes from the plan context, and messages from the
 * warnings list or the log sink. The context lives on between runs and keeps its outcomes, so a
 * test that runs twice clears what it wants to count afresh.
 */
#include "core/runner.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/store.hpp"
#include "support/recording_platform.hpp"

namespace runner_test {

namespace tw = tidewing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

tw::PlanStep post(std::string url,
                  std::function<tw::PlanStep(tw::Result<tw::HttpResponse>)> handler = {}) {
  // The default handler fails on a transport error and on any status from 400 up, and is done
  // otherwise.
  if (!handler)
    handler = [](tw::Result<tw::HttpResponse> r) {
      if (!r) return tw::PlanStep::failed(r.error());
      if (r->status >= 400) return tw::PlanStep::failed(tw::NotifyError::http_status(r->status));
      return tw::PlanStep::done();
    };
  return tw::PlanStep::request(tw::new_request(tw::HttpMethod::Post, url), std::move(handler));
}

struct Fixture {
  std::shared_ptr<tw::test::RecordingPlatform> platform = tw::test::RecordingPlatform::make();
  tw::PlanContext context;
  std::shared_ptr<tw::log::CapturingSink> sink = std::make_shared<tw::log::CapturingSink>();
  // Declared after the sink because members are initialised in this order and the scope is built
  // from the sink.
  tw::log::ScopedSink scope{sink};
  std::shared_ptr<tw::WarningsList> warnings = std::make_shared<tw::WarningsList>();

  Fixture() { context.platform = platform; }
  bool run(tw::PlanStep step, std::optional<std::string> label = {}) {
    // Installed for this run only; the list itself belongs to the fixture and can be read
    // afterwards.
    tw::WarningsScope installed(warnings);
    return tw::run_sync(tw::run_plan_step(context, std::move(label), std::move(step)));
  }
};

TEST(Runner, ThrottleSpacesNetworkOperationsOfOneContext) {
  Fixture f;
  f.context.throttle = seconds(1);
  std::vector<tw::PlanStep> steps;
  steps.push_back(post("http://127.0.0.1/a"));
  // A file operation is not a network operation. If it counted for the throttle, there would be
  // two sleeps and not one.
  steps.push_back(
      tw::file_step(tw::fileop::Probe{"/nothing"}, [](auto) { return tw::PlanStep::done(); }));
  steps.push_back(post("http://127.0.0.1/b"));
  EXPECT_TRUE(f.run(tw::PlanStep::sequence(std::move(steps))));
  ASSERT_EQ(f.platform->requests.size(), 2u);
  EXPECT_GE(f.platform->requests[1].at - f.platform->requests[0].at, seconds(1));
  EXPECT_EQ(f.platform->sleeps, (std::vector<tw::Duration>{seconds(1)}));
  // A new context's first operation does not wait.
  tw::PlanContext fresh;
  fresh.platform = f.platform;
  fresh.throttle = seconds(1);
  EXPECT_TRUE(tw::run_sync(tw::run_plan_step(fresh, std::nullopt, post("http://127.0.0.1/c"))));
  EXPECT_EQ(f.platform->sleeps.size(), 1u);
}

TEST(Runner, TargetOptionsOnRequests) {
  struct Case {
    tw::Duration built_connect;
    std::optional<tw::Duration> url_connect;
    tw::Duration expect_connect;
    bool service_redirect;
    bool url_redirect;
    bool expect_redirect;
  };
  // A connect time-out of 5 seconds is treated as not chosen by the service, so the URL's 3
  // seconds replace it, while a built-in 10 seconds stays. Redirects are followed only if both the
  // service and the URL allow them.
  const Case cases[] = {
      {seconds(10), seconds(3), seconds(10), true, true, true},
      {seconds(5), seconds(3), seconds(3), true, true, true},
      {seconds(5), std::nullopt, seconds(5), false, true, false},
      {seconds(5), std::nullopt, seconds(5), true, false, false},
  };
  for (const auto& c : cases) {
    tw::PlanContext context;
    context.connect_timeout = c.url_connect;
    context.read_timeout = seconds(7);
    context.redirect = c.url_redirect;
    context.verify = false;
    auto request = tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1/");
    request.connect_timeout = c.built_connect;
    request.follow_redirects = c.service_redirect;
    auto merged = tw::merge_target_options(context, request);
    EXPECT_EQ(merged.connect_timeout, c.expect_connect);
    EXPECT_EQ(merged.follow_redirects, c.expect_redirect);
    EXPECT_EQ(merged.read_timeout, seconds(7));
    EXPECT_FALSE(merged.verify_tls);
  }
}

TEST(Runner, ExchangeTakesTheUrlTimeOutsWhateverTheServiceChose) {
  Fixture f;
  f.context.read_timeout = seconds(3);
  f.context.verify = false;
  // The service's 10 seconds give way to the URL's 3 here, unlike a connect time-out that the
  // service chose for a request.
  tw::ConnectRequest connect{
      .host = "127.0.0.1", .unix_path = {}, .io_timeout = seconds(10), .port = 6667};
  // The exchange itself would report success, so the failed run can only come from the refused
  // connection.
  tw::PlanStep step{tw::plan::Exchange{
      connect, [](tw::TransportBox, tw::Platform&) -> tw::Task<tw::Result<void>> {
        co_return tw::Result<void>{};
      }}};
  EXPECT_FALSE(f.run(std::move(step), "irc"));  // the recording platform refuses the connection
  ASSERT_EQ(f.platform->connects.size(), 1u);
  EXPECT_EQ(f.platform->connects[0].io_timeout, seconds(3));
  EXPECT_EQ(f.platform->connects[0].connect_timeout, seconds(5));
  EXPECT_FALSE(f.platform->connects[0].verify_tls);
  ASSERT_EQ(f.context.outcomes.size(), 1u);
  EXPECT_EQ(f.context.outcomes[0].label, "irc");
  EXPECT_EQ(f.warnings->snapshot(),
            (std::vector<std::string>{"irc: transport error: 127.0.0.1:6667: Connection refused"}));
}

TEST(Runner, FlushSavesBeforeEveryPlatformOperationButNotDeferred) {
  Fixture f;
  auto store = tw::open_store(std::filesystem::path("/store"), "flushns", f.platform->env_handle());
  f.context.stores = {store};
  f.context.flush_each_step = true;
  int marker = 0;
  // Each call stores a new number, so a write can be matched to the change made just before it.
  // The deferred steps refer to these locals, which stay alive through the run.
  auto dirty_again = [&] { store->set("k", ++marker); };
  std::vector<tw::PlanStep> steps;
  // A deferred step changes the store but is no platform operation, so it causes no write; the
  // value waits for the next operation.
  steps.push_back(tw::deferred_step([&] {
    dirty_again();
    return tw::PlanStep::done();
  }));
  steps.push_back(post("http://127.0.0.1/a"));
  steps.push_back(tw::deferred_step([&] {
    dirty_again();
    return tw::PlanStep::done();
  }));
  steps.push_back(tw::PlanStep::datagram({"x", tw::UdpTarget{"127.0.0.1", 9}}));
  steps.push_back(tw::deferred_step([&] {
    dirty_again();
    return tw::PlanStep::done();
  }));
  steps.push_back(
      tw::command_step(tw::CommandRequest{.program = "true", .args = {}, .files = {}, .input = {}},
                       [](auto) { return tw::PlanStep::done(); }));
  steps.push_back(tw::deferred_step([&] {
    dirty_again();
    return tw::PlanStep::done();
  }));
  steps.push_back(tw::wait_step(seconds(2)));
  steps.push_back(tw::deferred_step([&] {
    dirty_again();
    return tw::PlanStep::done();
  }));
  EXPECT_TRUE(f.run(tw::PlanStep::sequence(std::move(steps))));
  // Each operation was preceded by a write of the value set just before it.
  std::vector<std::string> written;
  for (const auto& op : f.platform->file_ops)
    if (const auto* w = std::get_if<tw::fileop::Write>(&op)) written.push_back(w->bytes);
  // Request, datagram, command and wait each flush once and write the values 1 to 4. The fifth
  // deferred step sets 5 with no operation after it, which leaves the store dirty.
  ASSERT_EQ(written.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(written[i].find(fmt::format("\"v\":{}", i + 1)), std::string::npos) << written[i];
  EXPECT_EQ(f.platform->sleeps, (std::vector<tw::Duration>{seconds(2)}));
  EXPECT_TRUE(store->dirty());  // the last change came after the last operation
}

TEST(Runner, AllRunsEveryElementAndAcceptanceSkipsRememberedLabels) {
  Fixture f;
  tw::AcceptanceMemory acceptance;
  f.context.acceptance = &acceptance;
  // A function, because running a plan uses it up and the second run needs an equal one with the
  // same labels.
  auto plan = [] {
    std::vector<tw::PlanStep> steps;
    for (const char* who : {"u1", "u2", "u3"})
      steps.push_back(
          tw::labelled_request_step(post(fmt::format("http://127.0.0.1/{}", who)), who));
    return tw::PlanStep::all(std::move(steps));
  };
  // The second target fails and the third is still sent, since this kind of list does not stop at
  // a failure. The labels u1 and u3 are remembered as accepted.
  f.platform->respond(200).respond(500).respond(200);
  EXPECT_FALSE(f.run(plan()));
  EXPECT_EQ(f.platform->requests.size(), 3u);
  ASSERT_EQ(f.context.outcomes.size(), 3u);
  EXPECT_EQ(f.context.outcomes[1].label, "u2");
  EXPECT_EQ(f.context.outcomes[1].error->display(), "HTTP 500 Internal server error.");
  EXPECT_EQ(f.warnings->snapshot(),
            (std::vector<std::string>{"u2: HTTP 500 Internal server error."}));

  // Outcomes and log are cleared, but the acceptance memory is kept: it is what makes the second
  // run skip two targets.
  f.context.outcomes.clear();
  f.sink->clear();
  EXPECT_TRUE(f.run(plan()));
  // Three requests from the first run plus the one repeated for u2.
  ASSERT_EQ(f.platform->requests.size(), 4u);
  EXPECT_EQ(f.platform->requests[3].url(), "http://127.0.0.1/u2");
  const auto debug = f.sink->messages(tw::log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "u1: already accepted this message; skipping"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "u3: already accepted this message; skipping"),
            debug.end());
  // The log line leaves out the path, so the recorded request above is what shows which target was
  // sent.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "POST http://127.0.0.1/..."), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "-> HTTP 200"), debug.end());
}

TEST(Runner, SequenceStopsAtTheFirstFailure) {
  Fixture f;
  std::vector<tw::PlanStep> steps;
  steps.push_back(tw::PlanStep::failed(tw::NotifyError::transient("boom")));
  steps.push_back(post("http://127.0.0.1/never"));
  // The failing step has no label of its own, so the label given to the run appears in the outcome
  // and in the warning.
  EXPECT_FALSE(f.run(tw::PlanStep::sequence(std::move(steps)), "ops"));
  EXPECT_TRUE(f.platform->requests.empty());
  ASSERT_EQ(f.context.outcomes.size(), 1u);
  EXPECT_EQ(f.context.outcomes[0].label, "ops");
  EXPECT_EQ(f.sink->messages(tw::log::Level::Warn),
            (std::vector<std::string>{"ops: transport error: boom"}));
}

TEST(Runner, OsCallIsRefusedAndTheContinuationSeesIt) {
  Fixture f;
  // The refusal arrives as an ordinary error result, and it is this continuation that turns it
  // into a failed step.
  auto step = tw::os_call_step(tw::OsCallRequest{"notify", {}}, [](tw::Result<void> r) {
    return r ? tw::PlanStep::done() : tw::PlanStep::failed(r.error());
  });
  EXPECT_FALSE(f.run(std::move(step)));
  // The platform was asked once; the runner does not refuse the call by itself.
  EXPECT_EQ(f.platform->os_calls, 1u);
  // The error keeps its type on the way through the continuation into the outcome.
  EXPECT_TRUE(f.context.outcomes.at(0).error->is<tw::error::Unsupported>());
}

}  // namespace

}  // namespace runner_test
