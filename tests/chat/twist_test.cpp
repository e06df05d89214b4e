// Twist: addresses, passwords and targets of the URL, and a run against a scripted API on the
// recording platform: one login per run, name resolution, session renewal and the logout.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "chat_support.hpp"
#include "core/notifier.hpp"
#include "core/url.hpp"
#include "services/chat/twist.hpp"
#include "url_listing.hpp"

namespace twist_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

const std::string kApi(sv::kTwistApiBase);

std::string describe(std::string_view text) {
  return chat::describe_url<sv::Twist>(
      text, sv::twist_details.constructor, [](const sv::Twist& twist) {
        const std::vector<std::string> ids(twist.state->channel_ids.begin(),
                                           twist.state->channel_ids.end());
        return fmt::format("{} pw={} names[{}] ids[{}]", twist.email, twist.password.expose(),
                           chat::join_items(twist.state->channels), chat::join_items(ids));
      });
}

TEST(TwistUrl, AddressesPasswordsAndTargets) {
  const std::pair<std::string, std::string> cases[] = {
      {"twist://P:L@example.com", "L@example.com pw=P names[general] ids[]"},
      {"twist://L@example.com/P/dev", "L@example.com pw=P names[dev] ids[]"},
      {"twist://P:L@example.com/%23Dev/dev/123/45:123/%23123/007/000",
       "L@example.com pw=P names[123,dev] ids[000,007,123,45:123]"},
      {"twist://P:L@example.com/b?to=a,b%20c", "L@example.com pw=P names[a,b,c] ids[]"},
      {"twist://L@example.com", "Twist: no Twist password was specified"},
      {"twist://example.com/P/dev", "Twist: no Twist user was specified"},
      {"twist://P:%40@example.com", "Twist: the Twist Auth email specified is invalid"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(describe(url), expected) << url;
}

// The Twist API as the tests script it: answers by method name, with overrides queued per
// method, and the form of every call recorded.
struct FakeTwist {
  std::map<std::string, std::vector<std::pair<int, json>>> queued;
  int logins = 0;

  void install(tw::test::RecordingPlatform& p) {
    p.set_fallback([this](const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
      const std::string method = r.url.substr(kApi.size());
      if (auto& q = queued[method]; !q.empty()) {
        auto [status, body] = q.front();
        q.erase(q.begin());
        if (status == 0) return std::unexpected(tw::NotifyError::transient("connection refused"));
        return tw::test::http_response(static_cast<std::uint16_t>(status), body.dump());
      }
      if (method == "users/login") {
        ++logins;
        return tw::test::http_response(
            200, json{{"token", fmt::format("tok{}", logins)}, {"default_workspace", 10}}.dump());
      }
      if (method == "workspaces/get")
        return tw::test::http_response(
            200,
            json::array({{{"name", "Other"}, {"id", 20}}, {{"name", "Main"}, {"id", 10}}}).dump());
      if (method == "channels/get") {
        const std::string body(r.body_view());
        if (body == "workspace_id=20")
          return tw::test::http_response(200,
                                         json::array({{{"name", "ops"}, {"id", "601"}}}).dump());
        return tw::test::http_response(
            200, json::array({{{"name", "DEV"}, {"id", 501}}, {{"name", "general"}, {"id", 502}}})
                     .dump());
      }
      return tw::test::http_response(200, "{}");
    });
  }
};

std::vector<std::string> calls(const tw::test::RecordingPlatform& p, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < p.requests.size(); ++i) {
    const auto& r = p.requests[i];
    std::string line = r.url().substr(kApi.size());
    for (const auto& [k, v] : r.form())
      if (k == "channel_id" || k == "workspace_id") line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> labels(const tw::TargetResult& result) {
  std::vector<std::string> out;
  for (const auto& o : result.last_outcomes) out.push_back(o.label.value_or("-"));
  return out;
}

void teardown(tw::test::NotifyHarness& h) {
  const auto& target = h.notifier.targets.at(0);
  (void)tw::run_sync(tw::run_teardown(target, tw::effective_asset(h.notifier, target), h.platform));
}

TEST(TwistRun, OneLoginPerRunAndNamesResolvedOnce) {
  tw::test::NotifyHarness h;
  FakeTwist api;
  api.install(*h.platform);
  h.add("twist://pw:me@example.com/%23Dev/dev/007/45:123?overflow=split");
  std::string body;
  for (int i = 0; i < 150; ++i) body += "word word ";
  auto results = h.run_text(body, "Title");
  ASSERT_TRUE(results[0].delivered()) << results[0].last_outcomes.size();
  const std::vector<std::string> expected = {
      "users/login",
      "channels/get workspace_id=10",
      "threads/add channel_id=7",
      "threads/add channel_id=501",
      "threads/add channel_id=123",
      "threads/add channel_id=7",
      "threads/add channel_id=501",
      "threads/add channel_id=123",
  };
  ASSERT_EQ(calls(*h.platform), expected);
  const auto& login = h.platform->requests[0];
  EXPECT_EQ(login.form(), (std::vector<std::pair<std::string, std::string>>{
                              {"email", "me@example.com"}, {"password", "pw"}}));
  EXPECT_EQ(login.request.headers,
            (tw::HeaderList{{"User-Agent", "Tidewing"},
                            {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}));
  const auto& post = h.platform->requests[2];
  EXPECT_EQ(post.header("Authorization"), "Bearer tok1");
  const auto form = post.form();
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"title", "Title"}));
  EXPECT_EQ(form[2].first, "content");
  EXPECT_EQ(labels(results[0]),
            (std::vector<std::string>{"007", "10:501", "45:123", "007", "10:501", "45:123"}));

  // The logout goes out once, with the session's token; then there is no session to close.
  teardown(h);
  teardown(h);
  ASSERT_EQ(h.platform->requests.size(), expected.size() + 1);
  EXPECT_EQ(h.platform->requests.back().url(), kApi + "users/logout");
  EXPECT_EQ(h.platform->requests.back().header("Authorization"), "Bearer tok1");
  EXPECT_EQ(h.platform->requests.back().body(), "");
}

TEST(TwistRun, SessionRenewal) {
  struct Case {
    std::string name;
    int status;
    json body;
    bool renewed;
    bool delivered;
  };
  const Case cases[] = {
      {"error code 200", 401, {{"error_code", 200}}, true, true},
      {"error code 120", 403, {{"error_code", 120.0}}, true, true},
      {"error code 121", 401, {{"error_code", 121}}, false, false},
      {"status 200", 200, {{"error_code", 200}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::test::NotifyHarness h;
    FakeTwist api;
    api.queued["threads/add"] = {{c.status, c.body}};
    api.install(*h.platform);
    h.add("twist://pw:me@example.com/55");
    const auto results = h.run_text("x");
    EXPECT_EQ(results[0].delivered(), c.delivered);
    std::vector<std::string> expected = {"users/login", "threads/add channel_id=55"};
    if (c.renewed) {
      expected.push_back("users/login");
      expected.push_back("threads/add channel_id=55");
      EXPECT_EQ(h.platform->requests.back().header("Authorization"), "Bearer tok2");
    }
    EXPECT_EQ(calls(*h.platform), expected);
    if (!c.delivered) {
      ASSERT_FALSE(results[0].last_outcomes.empty());
      EXPECT_EQ(results[0].last_outcomes[0].label, "55");
      EXPECT_EQ(results[0].last_outcomes[0].error->display(),
                "post: HTTP 401: {\"error_code\":121}");
    }
  }
}

TEST(TwistRun, WorkspaceQualifiedNames) {
  tw::test::NotifyHarness h;
  FakeTwist api;
  api.install(*h.platform);
  h.add("twist://pw:me@example.com/other:ops/main:nope/zzz:dev/000");
  const auto results = h.run_text("x");
  ASSERT_TRUE(results[0].delivered());
  const std::vector<std::string> expected = {
      "users/login",
      "channels/get workspace_id=10",
      "workspaces/get",
      "channels/get workspace_id=20",
      "threads/add channel_id=0",
      "threads/add channel_id=601",
  };
  EXPECT_EQ(calls(*h.platform), expected);
  EXPECT_EQ(labels(results[0]), (std::vector<std::string>{"000", "20:601"}));
}

TEST(TwistRun, Failures) {
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::vector<std::pair<int, json>>> queued;
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"login refused",
       "twist://pw:me@example.com/55",
       {{"users/login", {{401, json::object()}}}},
       "login: service error: Twist login failed",
       {"users/login"}},
      {"login not an object",
       "twist://pw:me@example.com/55",
       {{"users/login", {{200, json::array({1})}}}},
       "login: service error: unexpected Twist API response",
       {"users/login"}},
      {"no channel left",
       "twist://pw:me@example.com/zzz:dev",
       {},
       "channel lookup: service error: no Twist channels to notify",
       {"users/login", "channels/get workspace_id=10", "workspaces/get"}},
      {"workspace list no array",
       "twist://pw:me@example.com/zzz:dev",
       {{"workspaces/get", {{200, {{"a", 1}}}}}},
       "workspace lookup: service error: unexpected Twist API response",
       {"users/login", "channels/get workspace_id=10", "workspaces/get"}},
      {"channel list refused",
       "twist://pw:me@example.com/dev",
       {{"channels/get", {{200, json::array({1})}}}},
       "channel lookup: service error: unexpected Twist API response",
       {"users/login", "channels/get workspace_id=10"}},
      {"no response to a post",
       "twist://pw:me@example.com/55",
       {{"threads/add", {{0, nullptr}}}},
       "post: transport error: Twist connection error",
       {"users/login", "threads/add channel_id=55"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::test::NotifyHarness h;
    FakeTwist api;
    api.queued = c.queued;
    api.install(*h.platform);
    h.add(c.url);
    const auto results = h.run_text("x");
    EXPECT_FALSE(results[0].delivered());
    std::string errors;
    for (const auto& o : results[0].last_outcomes)
      if (o.error) errors += o.error->display();
    EXPECT_EQ(errors, c.error);
    EXPECT_EQ(calls(*h.platform), c.calls);
  }

  // A post without an answer keeps the retry class of the send's own error.
  for (const bool unknown : {false, true}) {
    tw::test::NotifyHarness h;
    FakeTwist api;
    api.install(*h.platform);
    h.platform->respond(200, R"({"token":"t","default_workspace":1})");
    h.platform->respond(unknown ? tw::Result<tw::HttpResponse>(
                                      std::unexpected(tw::NotifyError::transport_unknown("reset")))
                                : tw::Result<tw::HttpResponse>(
                                      std::unexpected(tw::NotifyError::transient("refused"))));
    h.add("twist://pw:me@example.com/55");
    const auto results = h.run_text("x");
    ASSERT_EQ(results[0].last_outcomes.size(), 1u);
    const auto& error = results[0].last_outcomes[0].error->root();
    EXPECT_EQ(error.is<tw::error::TransportUnknown>(), unknown);
    EXPECT_EQ(error.is<tw::error::TransportTransient>(), !unknown);
  }

  // A refused post whose reply nests far deeper than any real reply: the refusal is reported
  // without the reply, which is not read.
  {
    tw::test::NotifyHarness h;
    h.platform->respond(200, R"({"token":"t","default_workspace":1})");
    h.platform->respond(400, std::string(200'000, '[') + std::string(200'000, ']'));
    h.add("twist://pw:me@example.com/55");
    const auto results = h.run_text("x");
    ASSERT_EQ(results[0].last_outcomes.size(), 1u);
    EXPECT_EQ(results[0].last_outcomes[0].error->display(), "post: HTTP 400: {}");
  }

  // A run whose login never succeeded has no session to close.
  tw::test::NotifyHarness h;
  FakeTwist api;
  api.queued["users/login"] = {{401, json::object()}};
  api.install(*h.platform);
  h.add("twist://pw:me@example.com/55");
  (void)h.run_text("x");
  teardown(h);
  EXPECT_EQ(calls(*h.platform), std::vector<std::string>{"users/login"});
}

}  // namespace

}  // namespace twist_test
