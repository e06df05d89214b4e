// Misskey's note and Reddit's sign-in, stored token and submissions on the recording platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/notifier.hpp"
#include "services/social/reddit.hpp"
#include "support/notify_harness.hpp"
#include "tools.hpp"

namespace misskey_reddit_test {

namespace tw = tidewing;
namespace ts = tidewing::services;
namespace tt = tidewing::test;
using nlohmann::json;

namespace {

using social_test::errors_of;

std::string url_error(std::string_view url) {
  tt::NotifyHarness h;
  const auto added = tw::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

TEST(Misskey, NoteRequestAndUrlForms) {
  tt::NotifyHarness h;
  h.add("misskeys://Tok3n@127.0.0.1:8443?visibility=HOME");
  const auto results = h.run_text("hello", "title");
  ASSERT_TRUE(results.at(0).delivered()) << errors_of(results);
  ASSERT_EQ(h.platform->requests.size(), 1u);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://127.0.0.1:8443/api/notes/create");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), h.notifier.asset.app_id);
  // No title field, no attachments, no content warning: the title is folded into the text.
  EXPECT_EQ(r.json(), (json{{"i", "Tok3n"}, {"text", "title\r\nhello"}, {"visibility", "home"}}));

  struct Case {
    std::string url, expect;  // the "visibility" sent, or the configuration error
  };
  const Case cases[] = {
      {"misskey://tok@127.0.0.1", "public"},
      {"misskey://tok@127.0.0.1?visibility=pub", "public"},
      {"misskey://tok@127.0.0.1?visibility=f", "followers"},
      {"misskey://tok@127.0.0.1?visibility=Specified", "specified"},
      {"misskey://127.0.0.1?token=%20qtok%20", "public"},
      {"misskey://tok@127.0.0.1?visibility=private",
       "Misskey: the Misskey visibility specified is invalid"},
      {"misskey://user:pass@127.0.0.1", "Misskey: an invalid Misskey Access Token was specified"},
      {"misskey://127.0.0.1", "Misskey: an invalid Misskey Access Token was specified"},
      {"misskey://%20@127.0.0.1", "Misskey: an invalid Misskey Access Token was specified"},
  };
  for (const auto& c : cases) {
    tt::NotifyHarness one;
    const auto added = tw::add_target_url(one.notifier, c.url);
    if (!added) {
      EXPECT_EQ(added.error().display(), c.expect) << c.url;
      continue;
    }
    one.run_text("x");
    ASSERT_EQ(one.platform->requests.size(), 1u) << c.url;
    EXPECT_EQ(one.platform->requests[0].json()["visibility"], c.expect) << c.url;
    EXPECT_EQ(one.platform->requests[0].url(), "http://127.0.0.1/api/notes/create") << c.url;
  }
  tt::NotifyHarness q;
  q.add("misskey://127.0.0.1?token=%20qtok%20");
  q.run_text("x");
  EXPECT_EQ(q.platform->requests.at(0).json()["i"], "qtok");

  tt::NotifyHarness refused;
  refused.platform->respond(204);
  refused.add("misskey://tok@127.0.0.1");
  EXPECT_EQ(errors_of(refused.run_text("x")), "HTTP 204 ");
}

constexpr const char* kReddit = "reddit://bob:Pa55@appid1/appsecret1";

struct RedditHarness : tt::NotifyHarness {
  explicit RedditHarness(std::string url) {
    platform->set_fallback([](const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
      if (r.url.ends_with("/api/v1/access_token"))
        return tt::http_response(200, R"({"access_token":"tok-1","expires_in":3600})");
      return tt::http_response(200, R"({"json":{"errors":[]}})");
    });
    add(url);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : platform->requests) out.push_back(r.url());
    return out;
  }
  tw::StoreHandle store() {
    return tw::open_target_store(notifier.targets.at(0), notifier.asset, platform->env_handle());
  }
};

const std::string kLogin = std::string(ts::kRedditWebBase) + "/api/v1/access_token";
const std::string kSubmit = std::string(ts::kRedditOauthBase) + "/api/submit";

TEST(Reddit, LoginAndSubmissionForms) {
  RedditHarness h(std::string(kReddit) + "/news/tech?flair_id=f1&nsfw=yes");
  const auto results = h.run_text("body \\*text\\*", "Title");
  ASSERT_TRUE(results.at(0).delivered()) << errors_of(results);
  EXPECT_EQ(h.urls(), (std::vector<std::string>{kLogin, kSubmit, kSubmit}));
  const auto& login = h.platform->requests[0];
  EXPECT_EQ(login.method(), tw::HttpMethod::Post);
  EXPECT_EQ(login.header("Authorization"), "Basic " + tw::base64_encode("appid1:appsecret1"));
  EXPECT_EQ(login.header("User-Agent"), h.notifier.asset.app_id);
  EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(login.form(),
            (std::vector<std::pair<std::string, std::string>>{
                {"grant_type", "password"}, {"username", "bob"}, {"password", "Pa55"}}));
  const auto& first = h.platform->requests[1];
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(first.form(),
            (std::vector<std::pair<std::string, std::string>>{{"ad", "false"},
                                                              {"api_type", "json"},
                                                              {"extension", "json"},
                                                              {"sr", "tech"},
                                                              {"title", "Title"},
                                                              {"kind", "self"},
                                                              {"nsfw", "true"},
                                                              {"resubmit", "false"},
                                                              {"sendreplies", "true"},
                                                              {"spoiler", "false"},
                                                              {"flair_id", "f1"},
                                                              {"text", "body \\*text\\*"}}));
  EXPECT_EQ(h.platform->requests[2].form()[3].second, "news");  // the last subreddit posts first
  // The token is kept with its lifetime; the next send uses it without signing in.
  EXPECT_EQ(h.store()->get_text("access_token"), "tok-1");
  h.platform->requests.clear();
  EXPECT_TRUE(h.run_text("again", "T").at(0).delivered());
  EXPECT_EQ(h.urls(), (std::vector<std::string>{kSubmit, kSubmit}));
}

TEST(Reddit, KindsAndBodies) {
  struct Case {
    std::string query, body, kind_field, value;
  };
  const Case cases[] = {
      {"", "https://example.com/a?b=1", "url", "https://example.com/a?b=1"},
      {"", "http://example.com", "url", "http://example.com"},
      {"", "see https://example.com", "text", "see https://example.com"},
      {"", "mailto://me@example.com", "text", "mailto://me@example.com"},
      {"?kind=self", "https://example.com", "text", "https://example.com"},
      {"?kind=link", "not a url", "url", "not a url"},
  };
  for (const auto& c : cases) {
    RedditHarness h(std::string(kReddit) + "/news" + c.query);
    h.run_text(c.body, "T");
    const auto form = h.platform->requests.at(1).form();
    EXPECT_EQ(form.back(), (std::pair<std::string, std::string>{c.kind_field, c.value}))
        << c.query << c.body;
  }
  // A Markdown input has its backslash escapes removed; the title falls back to the asset's.
  RedditHarness md(std::string(kReddit) + "/news?format=markdown");
  tw::Notification n = tt::text_notification("a \\*b\\* \\q");
  n.input_format = tw::BodyFormat::Markdown;
  md.run(n);
  const auto form = md.platform->requests.at(1).form();
  EXPECT_EQ(form.back().second, "a *b* \\q");
  EXPECT_EQ(form[4].second, md.notifier.asset.app_desc);

  // Subreddits are split again and kept once each, in their order.
  RedditHarness many(std::string(kReddit) + "/news/test123/news?to=AskReddit,r2d2");
  many.run_text("x", "T");
  std::vector<std::string> posted;
  for (const auto& r : many.platform->requests)
    if (r.url() == kSubmit) posted.push_back(r.form()[3].second);
  EXPECT_EQ(posted, (std::vector<std::string>{"r2d2", "AskReddit", "test123", "news"}));

  EXPECT_EQ(url_error(std::string(kReddit) + "/news?kind=text"),
            "Reddit: an invalid Reddit message kind was specified");
  EXPECT_EQ(url_error("reddit://:Pa55@appid1/secret/news"),
            "Reddit: an invalid Reddit User ID was specified");
  EXPECT_EQ(url_error("reddit://bob@appid1/secret/news"),
            "Reddit: an invalid Reddit Password was specified");
  EXPECT_EQ(url_error("reddit://bob:pw@app.id/secret/news"),
            "Reddit: an invalid Reddit App ID was specified");
  EXPECT_EQ(url_error("reddit://bob:pw@appid1"),
            "Reddit: an invalid Reddit App Secret was specified");
  EXPECT_EQ(url_error("reddit://bob:pw@appid1/sec!ret"),
            "Reddit: an invalid Reddit App Secret was specified");
}

TEST(Reddit, RepliesAndOutcomes) {
  {
    // Only the secret in the path: the login runs, then there is nothing to post.
    RedditHarness h(kReddit);
    EXPECT_EQ(errors_of(h.run_text("b", "T")),
              "invalid message: there are no Reddit subreddits to notify");
    EXPECT_EQ(h.urls(), std::vector<std::string>{kLogin});
  }
  {
    // A 403 for the first posted subreddit still lets the other be posted.
    RedditHarness h(std::string(kReddit) + "/first/second");
    h.platform->respond(200, R"({"access_token":"t"})").respond(403, "forbidden");
    const auto results = h.run_text("b", "T");
    EXPECT_EQ(h.urls().size(), 3u);
    EXPECT_EQ(errors_of(results), "post: HTTP 403: forbidden");
    std::vector<std::string> labels;
    for (const auto& o : results[0].last_outcomes) labels.push_back(o.label.value_or("-"));
    EXPECT_EQ(labels, (std::vector<std::string>{"second", "first"}));
  }
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"errors list empty", R"({"json":{"errors":[]}})", "", 3},
      {"no json member", R"({"ok":true})", "", 3},
      {"falsy body", "null", "", 3},
      {"errors reported", R"({"json":{"errors":[["BAD","x"]]}})",
       "post: service error: Reddit reported errors", 3},
      {"unexpected ends the send", R"([1])", "post: service error: unexpected Reddit response", 2},
      {"json not an object", R"({"json":5})", "post: service error: unexpected Reddit response", 2},
      {"not json", "<html>", "post: HTTP 200: <html>", 3},
  };
  for (const auto& c : cases) {
    RedditHarness h(std::string(kReddit) + "/a/b");
    h.platform->respond(200, R"({"access_token":"t"})").respond(200, c.reply);
    const auto results = h.run_text("x", "T");
    EXPECT_EQ(errors_of(results).substr(0, c.error.size()), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(results.at(0).delivered()) << c.name << errors_of(results);
    }
    EXPECT_EQ(h.platform->requests.size(), c.requests) << c.name;
  }
  const Case logins[] = {
      {"falsy", "{}", "login: service error: Reddit login failed", 1},
      {"not an object", R"("tok")", "login: service error: unexpected Reddit response", 1},
      {"no token", R"({"expires_in":10})", "login: service error: Reddit login returned no token",
       1},
      {"expires_in text", R"({"access_token":"t","expires_in":"10"})",
       "login: service error: unexpected Reddit expires_in", 1},
      {"refused", "nope", "login: HTTP 401: nope", 1},
  };
  for (const auto& c : logins) {
    RedditHarness h(std::string(kReddit) + "/a");
    h.platform->respond(c.name == std::string("refused") ? 401 : 200, c.reply);
    EXPECT_EQ(errors_of(h.run_text("x", "T")), c.error) << c.name;
    EXPECT_EQ(h.platform->requests.size(), c.requests) << c.name;
  }
}

TEST(Reddit, RefusedStoredTokenAndLifetimes) {
  RedditHarness h(std::string(kReddit) + "/a/b");
  h.store()->set("access_token", "old-token");
  h.platform->respond(401, "expired")
      .respond(200, R"({"access_token":"new-token","expires_in":0})");
  const auto results = h.run_text("x", "T");
  ASSERT_TRUE(results.at(0).delivered()) << errors_of(results);
  EXPECT_EQ(h.urls(), (std::vector<std::string>{kSubmit, kLogin, kSubmit, kSubmit}));
  EXPECT_EQ(h.platform->requests[0].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(h.platform->requests[2].header("Authorization"), "Bearer new-token");
  EXPECT_EQ(h.platform->requests[2].form(), h.platform->requests[0].form());  // the same form again
  EXPECT_EQ(h.platform->requests[3].header("Authorization"), "Bearer new-token");
  // expires_in 0: the token expires at once.
  EXPECT_FALSE(h.store()->get_text("access_token"));

  // A token from a fresh login that is refused does not log in again.
  RedditHarness fresh(std::string(kReddit) + "/a");
  fresh.platform->respond(200, R"({"access_token":"t"})").respond(401, "no");
  EXPECT_EQ(errors_of(fresh.run_text("x", "T")), "post: HTTP 401: no");
  EXPECT_EQ(fresh.urls(), (std::vector<std::string>{kLogin, kSubmit}));

  // expires_in beyond the bound is kept for the bound; a rate-limit reply paces the next request.
  RedditHarness paced(std::string(kReddit) + "/a/b");
  paced.platform->respond(200, R"({"access_token":"t","expires_in":5000000000})",
                          {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "20"}});
  EXPECT_TRUE(paced.run_text("x", "T").at(0).delivered());
  ASSERT_EQ(paced.platform->sleeps.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(paced.platform->sleeps[0]).count(), 30,
              1e-3);  // 20 s + 10 s grace
  paced.platform->fake_env()->advance(std::chrono::seconds(999'999'000));
  EXPECT_EQ(paced.store()->get_text("access_token"), "t");
}

}  // namespace

}  // namespace misskey_reddit_test
