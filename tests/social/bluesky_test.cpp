// BlueSky on the recording platform: the chain from handle to posts and what the store saves
// of it, DID documents and PDS entries, the rate-limit wait, the reply checks, and the blob
// uploads with their posts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "services/social/bluesky.hpp"
#include "support/notify_harness.hpp"
#include "tools.hpp"

namespace bluesky_test {

namespace tw = tidewing;
namespace ts = tidewing::services;
namespace tt = tidewing::test;
using nlohmann::json;

namespace {

using social_test::errors_of;

constexpr const char* kDid = "did:plc:abc123";
constexpr const char* kPds = "https://pds.example.com";

json did_document(std::vector<json> services) { return json{{"id", kDid}, {"service", services}}; }
json pds_entry(std::string url, std::string type = "AtprotoPersonalDataServer") {
  return json{{"id", "#atproto_pds"}, {"type", type}, {"serviceEndpoint", url}};
}

// Answers as the AppView, the PLC directory and the account's PDS do.
tt::RecordingPlatform::Responder bluesky_api() {
  auto blobs = std::make_shared<int>(0);
  return [blobs](const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
    const std::string path = social_test::path_of(r.url);
    if (path.starts_with("/xrpc/com.atproto.identity.resolveHandle"))
      return tt::http_response(200, json{{"did", kDid}}.dump());
    if (path == std::string("/") + kDid)
      return tt::http_response(200, did_document({pds_entry(kPds)}).dump());
    if (path == "/xrpc/com.atproto.server.createSession")
      return tt::http_response(
          200, R"({"accessJwt":"jwt-access","refreshJwt":"jwt-refresh","did":"did:plc:abc123"})");
    if (path == "/xrpc/com.atproto.repo.uploadBlob")
      return tt::http_response(
          200, json{{"blob",
                     {{"$type", "blob"}, {"ref", {{"$link", "cid" + std::to_string(++*blobs)}}}}}}
                   .dump());
    return tt::http_response(200, R"({"uri":"at://x","cid":"y"})");
  };
}

struct Harness : tt::NotifyHarness {
  explicit Harness(std::string_view url = "bsky://alice@app-pass") {
    platform->set_fallback(bluesky_api());
    add(url);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : platform->requests) out.push_back(r.url());
    return out;
  }
  std::vector<json> posts() const {
    std::vector<json> out;
    for (const auto& r : platform->requests)
      if (r.url().ends_with(".createRecord")) out.push_back(r.json());
    return out;
  }
};

std::string resolve_url(std::string_view actor) {
  return std::string(ts::kBlueskyAppViewBase) +
         "/xrpc/com.atproto.identity.resolveHandle?handle=" + std::string(actor);
}

TEST(Bluesky, WholeChainThenTheStoredSession) {
  Harness h;
  const auto first = h.run_text("hello");
  ASSERT_TRUE(first.at(0).delivered()) << errors_of(first);
  EXPECT_EQ(h.urls(),
            (std::vector<std::string>{resolve_url("alice.bsky.social"),
                                      std::string(ts::kBlueskyPlcDirectoryBase) + "/" + kDid,
                                      std::string(kPds) + "/xrpc/com.atproto.server.createSession",
                                      std::string(kPds) + "/xrpc/com.atproto.repo.createRecord"}));
  const auto& lookup = h.platform->requests[0];
  EXPECT_EQ(lookup.method(), tw::HttpMethod::Get);
  EXPECT_EQ(lookup.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(lookup.header("User-Agent"), h.notifier.asset.app_id);
  EXPECT_FALSE(lookup.header("Authorization"));
  const auto& login = h.platform->requests[2];
  EXPECT_EQ(login.method(), tw::HttpMethod::Post);
  EXPECT_EQ(login.json(), (json{{"identifier", kDid}, {"password", "app-pass"}}));
  EXPECT_FALSE(login.header("Authorization"));
  const auto& post = h.platform->requests[3];
  EXPECT_EQ(post.header("Authorization"), "Bearer jwt-access");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  // 2024-01-02T03:04:05Z is the test clock.
  EXPECT_EQ(post.json(), (json{{"collection", "app.bsky.feed.post"},
                               {"repo", kDid},
                               {"record",
                                {{"$type", "app.bsky.feed.post"},
                                 {"createdAt", "2024-01-02T03:04:05Z"},
                                 {"text", "hello"}}}}));

  // The second delivery signs in with nothing to look up: the session is in the store.
  h.platform->requests.clear();
  EXPECT_TRUE(h.run_text("again").at(0).delivered());
  EXPECT_EQ(h.urls(),
            std::vector<std::string>{std::string(kPds) + "/xrpc/com.atproto.repo.createRecord"});

  // After the session's lifetime only the sign-in comes back.
  h.platform->fake_env()->advance(std::chrono::seconds(3591));
  h.platform->requests.clear();
  EXPECT_TRUE(h.run_text("later").at(0).delivered());
  EXPECT_EQ(h.urls(),
            (std::vector<std::string>{std::string(kPds) + "/xrpc/com.atproto.server.createSession",
                                      std::string(kPds) + "/xrpc/com.atproto.repo.createRecord"}));
}

TEST(Bluesky, ActorsAndPasswords) {
  struct Case {
    std::string url, actor;
    json password;
  };
  const Case cases[] = {
      {"bsky://alice@app-pass", "alice.bsky.social", "app-pass"},
      {"bluesky://alice..example.com@app-pass", "alice.example.com", "app-pass"},
      {"bsky://.alice@app-pass", ".alice", "app-pass"},
      {"bsky://alice%2Eexample.org:pw%2F1@", "alice.example.org", "pw/1"},
      {"bsky://alice@host?password=from-query", "alice.bsky.social", "from-query"},
  };
  for (const auto& c : cases) {
    Harness h(c.url);
    h.run_text("x");
    ASSERT_GE(h.platform->requests.size(), 3u) << c.url;
    EXPECT_EQ(h.platform->requests[0].url(), resolve_url(c.actor)) << c.url;
    EXPECT_EQ(h.platform->requests[2].json()["password"], c.password) << c.url;
  }
  tt::NotifyHarness h;
  EXPECT_EQ(tw::add_target_url(h.notifier, "bsky://app-pass").error().display(),
            "BlueSky: a BlueSky UserID/Handle must be specified");
}

TEST(Bluesky, DidWebDocumentAndPdsEntries) {
  Harness h;
  h.platform->respond(200, R"({"did":"did:web:id.example.org"})");
  h.platform->respond_json(
      200,
      did_document(
          {pds_entry("http://plain.example.com"), pds_entry("https://pds.example.net", "Other"),
           pds_entry("https://user@pds.example.net"), pds_entry("https://pds.example.net/#x"),
           pds_entry("https://pds.example.net/?x=1"), pds_entry("HTTPS://PDS.Example.NET:443")}));
  const auto results = h.run_text("hi");
  ASSERT_TRUE(results.at(0).delivered()) << errors_of(results);
  EXPECT_EQ(h.urls().at(1), "https://id.example.org/.well-known/did.json");
  EXPECT_EQ(h.urls().at(2), "HTTPS://PDS.Example.NET:443/xrpc/com.atproto.server.createSession");
  EXPECT_EQ(h.platform->requests[2].json()["identifier"], "did:web:id.example.org");

  struct Entry {
    std::string url;
    bool usable;
  };
  const Entry entries[] = {
      {"https://pds.example.com", true},
      {"HTTPS://pds.example.com:443/", true},
      {"https://pds.example.com:", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"https://[::1]", true},
      {"https://10.0.0.1:2583", true},
      {"https://pds_host.example.com", true},
      {"http://pds.example.com", false},
      {"https://me@pds.example.com", false},
      {"https://pds.example.com#frag", false},
      {"https://pds.example.com:0", false},
      {"https://pds.example.com:65536", false},
      {"https://pds.example.com:http", false},
      {"https://[2001:db8::1]x", false},
      {"https://", false},
      {"pds.example.com", false},
  };
  for (const auto& e : entries) EXPECT_EQ(ts::is_usable_pds_endpoint(e.url), e.usable) << e.url;
}

TEST(Bluesky, ResolutionFailures) {
  struct Case {
    const char* name;
    std::vector<tw::Result<tw::HttpResponse>> answers;
    std::string error;
  };
  const std::string big(1048577, ' ');
  const Case cases[] = {
      {"no did",
       {tt::http_response(200, "{}")},
       "handle lookup: service error: an unparseable BlueSky DID was returned"},
      {"did not a string",
       {tt::http_response(200, R"({"did":5})")},
       "handle lookup: service error: an unparseable BlueSky DID was returned"},
      {"other method",
       {tt::http_response(200, R"({"did":"did:key:z"})")},
       "handle lookup: service error: unknown BlueSky DID scheme"},
      {"too short",
       {tt::http_response(200, R"({"did":"did:pl"})")},
       "handle lookup: service error: unknown BlueSky DID scheme"},
      {"reply over 1 MiB",
       {tt::http_response(200, big)},
       "handle lookup: service error: BlueSky reply too large; discarding it"},
      {"refused",
       {tt::http_response(404, "no such handle")},
       "handle lookup: HTTP 404: no such handle"},
      {"document not an object",
       {tt::http_response(200, json{{"did", kDid}}.dump()), tt::http_response(200, "[1]")},
       "did lookup: service error: could not fetch the BlueSky DID document"},
      {"no usable entry",
       {tt::http_response(200, json{{"did", kDid}}.dump()),
        tt::http_response(200, did_document({pds_entry("http://x.example")}).dump())},
       "did lookup: service error: failed to resolve a usable BlueSky PDS endpoint"},
      {"sign-in refused",
       {tt::http_response(200, json{{"did", kDid}}.dump()),
        tt::http_response(200, did_document({pds_entry(kPds)}).dump()),
        tt::http_response(401, R"({"error":"AuthenticationRequired"})")},
       "login: HTTP 401: {\"error\":\"AuthenticationRequired\"}"},
      {"sign-in empty",
       {tt::http_response(200, json{{"did", kDid}}.dump()),
        tt::http_response(200, did_document({pds_entry(kPds)}).dump()), tt::http_response(200, "")},
       "login: service error: BlueSky authentication failed"},
      {"reset before year 1",
       {tt::http_response(200, "{}",
                          {{"ratelimit-remaining", "5"}, {"ratelimit-reset", "-62135596801"}})},
       "handle lookup: service error: BlueSky returned an invalid rate limit reset"},
      {"reset after year 9999",
       {tt::http_response(200, "{}",
                          {{"ratelimit-remaining", "5"}, {"ratelimit-reset", "253402300800"}})},
       "handle lookup: service error: BlueSky returned an invalid rate limit reset"},
  };
  for (const auto& c : cases) {
    Harness h;
    for (const auto& answer : c.answers) h.platform->respond(answer);
    const auto results = h.run_text("hi");
    EXPECT_EQ(errors_of(results), c.error) << c.name;
    EXPECT_EQ(h.platform->requests.size(), c.answers.size()) << c.name;  // the chain ends there
  }
}

TEST(Bluesky, ExhaustedWindowWaits) {
  Harness h;
  const std::string reset = std::to_string(tt::FakeEnv::kStartSeconds + 5);
  h.platform->respond(200, json{{"did", kDid}}.dump(),
                      {{"ratelimit-remaining", "0"}, {"ratelimit-reset", reset}});
  ASSERT_TRUE(h.run_text("hi").at(0).delivered());
  ASSERT_EQ(h.platform->sleeps.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(h.platform->sleeps[0]).count(), 5.3, 0.01);
  // The wait came before the second request, and the window stays as the server last said.
  EXPECT_GT(h.platform->requests[1].at, h.platform->requests[0].at);

  // A reset in range but too far ahead for any wait fails without hanging.
  Harness far;
  far.platform->respond(200, json{{"did", kDid}}.dump(),
                        {{"ratelimit-remaining", "0"}, {"ratelimit-reset", "253402300799"}});
  const auto results = far.run_text("hi");
  EXPECT_TRUE(far.platform->sleeps.empty());
  EXPECT_EQ(far.platform->requests.size(), 1u);
  EXPECT_TRUE(errors_of(results).starts_with("did lookup: HTTP 429")) << errors_of(results);
}

TEST(Bluesky, ImagesAreUploadedAndPostedOneEach) {
  Harness h;
  tw::Notification n = tt::text_notification("body");
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", "PNG1"));
  n.attachments.push_back(tw::attachment_from_parts("doc.pdf", "application/pdf", "PDF"));
  n.attachments.push_back(tw::attachment_from_parts("", "IMAGE/JPEG", "JPG3"));
  n.attachments.push_back(tw::attachment_from_parts("c.gif", "image/gif", "GIF4"));
  const auto results = h.run(n);
  ASSERT_TRUE(results.at(0).delivered()) << errors_of(results);
  std::vector<std::pair<std::string, std::string>> uploads;
  for (const auto& r : h.platform->requests)
    if (r.url().ends_with(".uploadBlob")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer jwt-access");
      uploads.emplace_back(*r.header("Content-Type"), r.body());
    }
  EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{
                         {"image/png", "PNG1"}, {"IMAGE/JPEG", "JPG3"}, {"image/gif", "GIF4"}}));
  EXPECT_EQ(h.warnings_logged(),
            std::vector<std::string>{"BlueSky: ignoring unsupported attachment"});
  const auto posts = h.posts();
  ASSERT_EQ(posts.size(), 3u);
  const auto image = [](std::string alt, int cid) {
    return json{
        {"$type", "app.bsky.embed.images"},
        {"images",
         {{{"alt", alt},
           {"image", {{"$type", "blob"}, {"ref", {{"$link", "cid" + std::to_string(cid)}}}}}}}}};
  };
  EXPECT_EQ(posts[0]["record"]["text"], "body");
  EXPECT_EQ(posts[1]["record"]["text"], "02/03");
  EXPECT_EQ(posts[2]["record"]["text"], "03/03");
  EXPECT_EQ(posts[0]["record"]["embed"], image("file001.dat", 1));
  EXPECT_EQ(posts[1]["record"]["embed"], image("file003.dat", 2));
  EXPECT_EQ(posts[2]["record"]["embed"], image("c.gif", 3));

  // An upload without a blob drops that image; a refused upload posts nothing.
  Harness missing;
  tw::Notification one = tt::text_notification("");
  one.attachments.push_back(tw::attachment_from_parts("a.png", "image/png", "PNG"));
  missing.run_text("warm up");  // session and identity now in the store
  missing.platform->requests.clear();
  missing.platform->respond(200, R"({"blob":{}})");
  EXPECT_TRUE(missing.run(one).at(0).delivered());
  ASSERT_EQ(missing.posts().size(), 1u);
  EXPECT_EQ(
      missing.posts()[0]["record"],
      (json{{"$type", "app.bsky.feed.post"}, {"createdAt", "2024-01-02T03:04:05Z"}, {"text", ""}}));
  missing.platform->requests.clear();
  missing.platform->respond(500, "full");
  EXPECT_EQ(errors_of(missing.run(one)), "upload: HTTP 500: full");
  EXPECT_TRUE(missing.posts().empty());

  // A failed post stops the later ones.
  missing.platform->requests.clear();
  tw::Notification two = tt::text_notification("b");
  two.attachments.push_back(tw::attachment_from_parts("a.png", "image/png", "PNG"));
  two.attachments.push_back(tw::attachment_from_parts("b.png", "image/png", "PNG"));
  missing.platform->respond(200, R"({"blob":"b1"})")
      .respond(200, R"({"blob":"b2"})")
      .respond(400, "bad record");
  EXPECT_EQ(errors_of(missing.run(two)), "post: HTTP 400: bad record");
  EXPECT_EQ(missing.posts().size(), 1u);
}

}  // namespace

}  // namespace bluesky_test
