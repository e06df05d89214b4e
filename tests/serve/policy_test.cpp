// The server's fetch policy where it acts: inside the HTTP client (the addresses of one lookup
// judged together, redirects judged again, pooled connections judged by the lookup they were
// made from), in the engine's fetches before planning and in a configuration's http includes.
// A test resolver and address classifier let 127.0.0.2 play a public host and 127.0.0.3 an internal
// one.
#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "core/notifier.hpp"
#include "core/registry.hpp"
#include "core/service.hpp"
#include "core/url.hpp"
#include "http/request.hpp"
#include "http/runtime/client/client.hpp"
#include "http/runtime/platform.hpp"
#include "http_peer.hpp"
#include "serve/filters.hpp"

namespace policy_test {

namespace tw = tidewing;
namespace sv = tidewing::app::serve;
using tidewing::test::HttpPeer;

namespace {

// Sends real requests between loopback peers and checks two things each time: the outcome the
// caller sees and the request lines the peers recorded. The second check shows that a refusal came
// before the request went out, not after an answer was thrown away. Names resolve through a
// resolver set by the test, so a test picks the addresses of a lookup. Most refusals are paired
// with a run that succeeds under the same setup, which ties the failure to the policy and not to a
// dead peer.
const tw::IpAddress kPublic = tw::parse_ip_literal("127.0.0.2").value();
const tw::IpAddress kInternal = tw::parse_ip_literal("127.0.0.3").value();

// The classifier returns true for addresses that count as public, which here is every address but
// kInternal. The default rule "internal" refuses what it returns false for; another rule, such as
// a host name, can be passed in its place.
std::shared_ptr<const sv::ServerFetchPolicy> test_policy(std::string_view reject = "internal") {
  return std::make_shared<sv::ServerFetchPolicy>(
      sv::split_url_rules("*"), sv::split_url_rules(reject),
      [](const tw::IpAddress& a) { return a != kInternal; });
}

// Member order matters: the second peer takes its port from the first, and the platform is built
// on the runtime, so each must be declared after what it uses.
struct Policy : ::testing::Test {
  // Both peers on one port, so that one name can resolve to either.
  HttpPeer internal{"127.0.0.3", 0, tw::test::ok_answer("internal")};
  // The first peer asked for port 0 and got a free one; this one binds the same number on the
  // other address.
  HttpPeer outside{"127.0.0.2", internal.port(), tw::test::ok_answer("public")};
  std::vector<tw::IpAddress> answer = {kInternal, kPublic};
  tw::runtime::Runtime runtime;
  tw::runtime::AsyncPlatform platform{runtime};

  void SetUp() override {
    ASSERT_TRUE(internal.ok() && outside.ok());
    // The resolver reads the member "answer" at each lookup, so a test can change what a name
    // resolves to between two requests. An address literal resolves to itself.
    platform.http_client().set_resolver([this](std::string_view host) {
      if (auto ip = tw::parse_ip_literal(host)) return std::vector<tw::IpAddress>{*ip};
      return answer;
    });
  }
  // The port is the same for both peers, so the address chosen for the host decides which one
  // answers.
  std::string url(std::string_view host, std::string_view path = "/") const {
    return fmt::format("http://{}:{}{}", host, internal.port(), path);
  }
  // Blocks until the request has finished. A null policy sends it unfiltered.
  tw::Result<tw::HttpResponse> get(std::string u, tw::FetchPolicyHandle policy) {
    auto request = tw::new_request(tw::HttpMethod::Get, u);
    request.fetch_policy = std::move(policy);
    return runtime.run_blocking(platform.send_http_request(request));
  }
};

TEST_F(Policy, RefusesANameWhenAnyAddressOfItsLookupIsRefused) {
  // The refused address stands first, last and alone: a public address beside it must not rescue
  // the name, whichever order the lookup gives.
  const std::vector<tw::IpAddress> refused[] = {
      {kInternal, kPublic}, {kPublic, kInternal}, {kInternal}};
  for (const auto& addresses : refused) {
    answer = addresses;
    auto r = get(url("svc.test"), test_policy());
    ASSERT_FALSE(r) << addresses.size();
    EXPECT_NE(r.error().display().find("the server's address rules refuse svc.test"),
              std::string::npos)
        << r.error().display();
    // A refusal counts as final, so it is not retried.
    EXPECT_FALSE(tw::classify_error(r.error()).retried());
  }
  EXPECT_TRUE(internal.request_lines().empty());
  EXPECT_TRUE(outside.request_lines().empty());

  // The same name passes once its lookup holds the public address alone, so the refusals above
  // came from the addresses and not from the name.
  answer = {kPublic};
  auto r = get(url("svc.test"), test_policy());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "public");
}

TEST_F(Policy, APooledConnectionServesOnlyWhenItsLookupPasses) {
  // An unfiltered request reaches the public address of a mixed name and leaves its
  // connection idle; its peer alone would pass, the lookup it came from does not.
  answer = {kPublic, kInternal};
  auto r = get(url("svc.test"), nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "public");
  // The lookup is still mixed, so the request must fail whether the client reaches for the idle
  // connection or resolves the name again.
  r = get(url("svc.test"), test_policy());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("address rules refuse"), std::string::npos)
      << r.error().display();
  // Still the one request from the unfiltered call: nothing was sent over the idle connection.
  EXPECT_EQ(outside.request_lines().size(), 1u);

  // Once the name resolves to public addresses only, a fresh lookup is judged and passes.
  answer = {kPublic};
  r = get(url("svc.test"), test_policy());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "public");
  EXPECT_EQ(outside.request_lines().size(), 2u);
  EXPECT_TRUE(internal.request_lines().empty());
}

TEST(PolicyRedirect, EveryHopIsJudgedAgain) {
  HttpPeer internal{"127.0.0.3", 0, tw::test::ok_answer("internal")};
  ASSERT_TRUE(internal.ok());
  const int port = internal.port();
  // One row redirects to a refused address, the other to a refused name, each with the matching
  // reject rule.
  struct Row {
    std::string location;
    std::string reject;
  } rows[] = {
      {fmt::format("http://127.0.0.3:{}/secret", port), "internal"},
      {fmt::format("http://blocked.test:{}/", port), "blocked.test"},
  };
  for (const auto& row : rows) {
    // A new peer for each row, so that its count of request lines starts at zero. It shares the
    // port of the internal peer on another address.
    HttpPeer jump{"127.0.0.2", port, tw::test::redirect_answer(row.location)};
    ASSERT_TRUE(jump.ok());
    tw::runtime::Runtime runtime;
    tw::runtime::AsyncPlatform platform{runtime};
    platform.http_client().set_resolver([&](std::string_view host) {
      if (auto ip = tw::parse_ip_literal(host)) return std::vector<tw::IpAddress>{*ip};
      // The blocked name leads to the live internal peer, so a redirect that was followed by
      // mistake would leave a request line there.
      return std::vector<tw::IpAddress>{kInternal};
    });
    auto request = tw::new_request(tw::HttpMethod::Get, fmt::format("http://127.0.0.2:{}/", port));
    request.fetch_policy = test_policy(row.reject);
    auto r = runtime.run_blocking(platform.send_http_request(request));
    ASSERT_FALSE(r) << row.location;
    EXPECT_NE(r.error().display().find("address rules refuse"), std::string::npos);
    // The first hop did reach its peer, so the error stems from judging the redirect target.
    EXPECT_EQ(jump.request_lines().size(), 1u);
  }
  EXPECT_TRUE(internal.request_lines().empty());
}

// A service that asks for one URL before planning and fails with the fetch's error.
class FetchingService final : public tw::NotifyService {
 public:
  explicit FetchingService(std::string url) : url_(std::move(url)) {}
  std::string debug() const override { return "FetchingService {}"; }
  // The engine runs this request before build_plan and passes its outcome on in context.fetches.
  std::vector<tw::OutgoingRequest> remote_fetches(const tw::SendContext&) const override {
    return {tw::new_request(tw::HttpMethod::Get, url_)};
  }
  // Turns the fetch into the final result without sending a message: a missing fetch, a fetch
  // error or an unexpected body fails, and the body "internal" succeeds. Delivery therefore tells
  // whether the internal peer was reached.
  tw::PlanStep build_plan(const tw::PreparedMessage&,
                          const tw::SendContext& context) const override {
    if (context.fetches.size() != 1)
      return tw::step_from_result(std::unexpected(tw::NotifyError::service("no fetch")));
    const auto& fetched = context.fetches[0].second;
    if (!fetched) return tw::step_from_result(std::unexpected(fetched.error()));
    if (fetched->body != "internal")
      return tw::step_from_result(std::unexpected(tw::NotifyError::service(fetched->body)));
    return tw::step_from_result({});
  }

 private:
  std::string url_;
};

TEST(PolicyEngine, FetchesBeforePlanningPassThePolicy) {
  HttpPeer internal{"127.0.0.3", 0, tw::test::ok_answer("internal")};
  ASSERT_TRUE(internal.ok());
  const std::string fetched = fmt::format("http://127.0.0.3:{}/template", internal.port());
  tw::ServiceDetailsSpec spec;
  spec.id = "fetching";
  spec.name = "Fetching";
  spec.schemes = {"fetching"};
  spec.formats = {tw::BodyFormat::Text};
  auto record = tw::make_service_details(std::move(spec));
  const auto parsed = tw::parse_url("fetching://host");
  ASSERT_TRUE(parsed);
  // Runs the same target with and without the policy. Each pass gets its own runtime, platform and
  // notifier, so no connection carries over.
  for (const bool filtered : {true, false}) {
    tw::runtime::Runtime runtime;
    auto platform = tw::runtime::new_platform(runtime);
    tw::AsyncTidewing notifier = tw::notifier_new(platform);
    notifier.asset.storage_mode = tw::StoreMode::Memory;
    if (filtered) notifier.fetch_policy = test_policy();
    // The target URL is a mere carrier; the address that is fetched was given to the service's
    // constructor.
    tw::push_target(notifier,
                    tw::build_target(record, std::make_unique<FetchingService>(fetched), *parsed));
    tw::Notification n;
    n.body = "b";
    auto results = runtime.run_blocking(tw::run_notify_async(notifier, n));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].delivered(), !filtered);
    if (filtered) {
      // These assertions end the test before an empty list or a missing error is accessed below.
      ASSERT_FALSE(results[0].last_outcomes.empty());
      ASSERT_TRUE(results[0].last_outcomes[0].error);
      EXPECT_NE(results[0].last_outcomes[0].error->display().find("address rules refuse"),
                std::string::npos);
    }
  }
  EXPECT_EQ(internal.request_lines().size(), 1u);  // the unfiltered run only
}

}  // namespace

namespace {

TEST(PolicyLoader, AnHttpIncludeOfAServerLoadPassesThePolicy) {
  HttpPeer internal{"127.0.0.3", 0, tw::test::ok_answer("json://127.0.0.1:9/included\n")};
  ASSERT_TRUE(internal.ok());
  // One target of its own and one include, whose answer holds a second target.
  const std::string text = fmt::format(
      "urls: [json://127.0.0.1:9/own]\ninclude: http://127.0.0.3:{}/inc.cfg\n", internal.port());
  for (const bool filtered : {true, false}) {
    tw::runtime::Runtime runtime;
    auto platform = tw::runtime::new_platform(runtime);
    tw::config::LoaderSettings settings;
    if (filtered) settings.fetch_policy = test_policy();
    auto loaded = runtime.run_blocking(
        tw::config::load_config_text(text, platform, settings, tw::config::ConfigFormat::Yaml));
    ASSERT_TRUE(loaded) << loaded.error().display();
    // A refused include does not fail the load: the text's own target remains, giving 1 instead of
    // 2.
    EXPECT_EQ(loaded->targets.size(), filtered ? 1u : 2u);
  }
  // Two loads but one request: the filtered load never contacted the peer.
  EXPECT_EQ(internal.request_lines().size(), 1u);
}

}  // namespace

}  // namespace policy_test
