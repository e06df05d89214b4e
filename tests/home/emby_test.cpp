// Emby and Jellyfin: sign-in, session lookup and one message per session on the recording
// platform, the login body and device id checked against Python, the stored session and the
// teardown that signs out.
#include "services/home/emby.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/url.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "webhook/webhook_support.hpp"

namespace emby_test {

namespace {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;
using webhook_test::url_error;

constexpr std::string_view kBase = "http://127.0.0.1:8096";

json login_reply() { return {{"AccessToken", "tok-1"}, {"User", {{"Id", "uid-1"}}}}; }

void script_full_run(tw::test::RecordingPlatform& p) {
  p.respond_json(200, login_reply());
  p.respond_json(
      200, json::array({{{"Id", "s1"}}, {{"Id", "s2"}}, {{"Id", "s1"}}, {{"Id", ""}}, {{"X", 1}}}));
  p.respond(204).respond(200);
}

std::string py(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tw::test::kPython, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return tw::test::run(argv);
}

TEST(Emby, LoginLookupAndOneMessagePerSession) {
  NEED_PEER(tw::test::kPython);
  tw::test::NotifyHarness h;
  script_full_run(*h.platform);
  h.add("emby://alice:s3cr%3At@127.0.0.1");
  const auto results = h.run(note("the body", "the title"));
  ASSERT_TRUE(results.at(0).delivered());
  const auto& requests = h.platform->requests;
  ASSERT_EQ(requests.size(), 4u);

  const std::string device_id =
      py("import hashlib, sys, uuid\n"
         "d = bytearray(hashlib.sha256(b'Tidewing\\0' + sys.argv[1].encode() + "
         "b'\\0alice').digest()[:16])\n"
         "d[6] = (d[6] & 0x0f) | 0x50\n"
         "d[8] = (d[8] & 0x3f) | 0x80\n"
         "u = uuid.UUID(bytes=bytes(d))\n"
         "assert u.version == 5\n"
         "print(u, end='')",
         {std::string(kBase)});
  EXPECT_EQ(sv::emby_device_id("Tidewing", kBase, "alice"), device_id);
  const std::string auth = R"(MediaBrowser Client="Tidewing", Device="Tidewing", DeviceId=")" +
                           device_id + R"(", Version="0.2.5")";

  const auto& login = requests[0];
  EXPECT_EQ(login.method(), tw::HttpMethod::Post);
  EXPECT_EQ(login.url(), std::string(kBase) + "/Users/AuthenticateByName");
  EXPECT_EQ(login.request.headers, (tw::HeaderList{{"User-Agent", "Tidewing"},
                                                   {"Content-Type", "application/json"},
                                                   {"X-Emby-Authorization", auth}}));
  const std::string digests =
      py("import hashlib, sys\np = sys.argv[1].encode()\n"
         "print(hashlib.sha1(p).hexdigest(), hashlib.md5(p).hexdigest(), end='')",
         {"s3cr:t"});
  const json body = login.json();
  EXPECT_EQ(body["password"].get<std::string>() + " " + body["passwordMd5"].get<std::string>(),
            digests);
  EXPECT_EQ(body["pw"], "s3cr:t");
  EXPECT_EQ(body["Username"], "alice");
  EXPECT_EQ(body.size(), 4u);

  const tw::HeaderList with_session = {{"User-Agent", "Tidewing"},
                                       {"Content-Type", "application/json"},
                                       {"X-Emby-Authorization", auth + R"(, UserId="alice")"},
                                       {"X-MediaBrowser-Token", "tok-1"}};
  EXPECT_EQ(requests[1].method(), tw::HttpMethod::Get);
  EXPECT_EQ(requests[1].url(), std::string(kBase) + "/Sessions?ControllableByUserId=uid-1");
  EXPECT_EQ(requests[1].request.headers, with_session);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(requests[i].url(),
              std::string(kBase) + "/Sessions/s" + std::to_string(i - 1) + "/Message");
    EXPECT_EQ(requests[i].request.headers, with_session);
    EXPECT_EQ(requests[i].json(),
              (json{{"Header", "the title"}, {"Text", "the body"}, {"TimeoutMs", 60000}}));
  }

  const auto store = h.notifier.targets.at(0).state->store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("session"), (json{{"token", "tok-1"}, {"user_id", "uid-1"}}));
  tw::run_sync(tw::close_notifier(h.notifier));
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].method(), tw::HttpMethod::Post);
  EXPECT_EQ(requests[4].url(), std::string(kBase) + "/Sessions/Logout");
  EXPECT_EQ(requests[4].request.headers, with_session);
  EXPECT_TRUE(requests[4].body().empty());
  EXPECT_FALSE(store->get("session"));
}

TEST(Emby, JellyfinSendsTheSameRequests) {
  const auto emby = send("emby://alice@127.0.0.1?modal=yes", note("B", "T"), script_full_run);
  const auto jellyfin =
      send("jellyfin://alice@127.0.0.1?modal=yes", note("B", "T"), script_full_run);
  ASSERT_TRUE(jellyfin.delivered()) << jellyfin.errors("; ");
  ASSERT_EQ(emby.requests.size(), jellyfin.requests.size());
  for (std::size_t i = 0; i < emby.requests.size(); ++i) {
    EXPECT_EQ(emby.requests[i].url(), jellyfin.requests[i].url());
    EXPECT_EQ(emby.requests[i].request.headers, jellyfin.requests[i].request.headers);
    EXPECT_EQ(emby.requests[i].body(), jellyfin.requests[i].body());
  }
  // No password: the three forms are empty; modal: no time-out.
  EXPECT_EQ(emby.requests[0].json(),
            (json{{"Username", "alice"}, {"password", ""}, {"passwordMd5", ""}, {"pw", ""}}));
  EXPECT_EQ(emby.requests[2].json(), (json{{"Header", "T"}, {"Text", "B"}}));

  for (const auto& [text, first] : {std::pair{"jellyfins://alice:pw@127.0.0.1:0", "jellyfins"},
                                    std::pair{"emby://alice:pw@127.0.0.1", "embys"}}) {
    const auto url = tw::parse_url(text);
    ASSERT_TRUE(url);
    const auto& details =
        std::string_view(text).starts_with("jelly") ? sv::jellyfin_details : sv::emby_details;
    auto service = details.constructor(*url);
    ASSERT_TRUE(service);
    EXPECT_EQ(service.value()->identity_parts().parts,
              (std::vector<std::string>{first, "alice", "pw", "127.0.0.1", "8096"}));
    EXPECT_EQ(dynamic_cast<const sv::Emby&>(**service).base,
              std::string(first == std::string_view("jellyfins") ? "https" : "http") +
                  "://127.0.0.1:8096");
  }
  // The password is an identity part too; the debug form masks it there as well.
  const auto url = tw::parse_url("emby://alice:Pa55-secret@127.0.0.1");
  ASSERT_TRUE(url);
  auto service = sv::parse_emby_url(*url);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->debug().find("Pa55-secret"), std::string::npos) << service->debug();
  EXPECT_THAT(service->debug(),
              testing::HasSubstr(R"(id: ["embys", "alice", "***", "127.0.0.1", "8096"])"));

  EXPECT_EQ(url_error("emby://127.0.0.1"), "Emby: no username was specified");
  EXPECT_EQ(url_error("jellyfin://@127.0.0.1"), "Jellyfin: no username was specified");
}

TEST(Emby, LoginReplies) {
  struct Case {
    tw::Result<tw::HttpResponse> reply;
    std::string error;
  } cases[] = {
      {tw::test::http_response(200, R"({"AccessToken":"","Id":"u"})"),
       "Emby authentication failed"},
      {tw::test::http_response(200, R"({"AccessToken":"t"})"), "Emby authentication failed"},
      {tw::test::http_response(200, "not json"), "Emby authentication failed"},
      {tw::test::http_response(200, "[1]"), "unexpected Emby login response"},
      {tw::test::http_response(200, R"({"AccessToken":"t","User":5})"),
       "unexpected Emby login response"},
      {tw::test::http_response(401, "bad password"), "401"},
      {std::unexpected(tw::NotifyError::transient("connection refused")), "connection refused"},
  };
  for (auto& c : cases) {
    const auto sent = send("emby://alice@127.0.0.1", note("B"),
                           [&](tw::test::RecordingPlatform& p) { p.respond(c.reply); });
    EXPECT_FALSE(sent.delivered()) << c.error;
    EXPECT_THAT(sent.errors("; "), testing::HasSubstr(c.error));
    EXPECT_THAT(sent.errors("; "), testing::HasSubstr("login"));
    EXPECT_EQ(sent.requests.size(), 1u) << c.error;
  }
  // A top-level "Id" wins over the one in "User".
  const auto sent = send("emby://alice@127.0.0.1", note("B"), [](tw::test::RecordingPlatform& p) {
    p.respond_json(200, {{"AccessToken", 7}, {"Id", "top"}, {"User", {{"Id", "inner"}}}});
  });
  ASSERT_GE(sent.requests.size(), 2u);
  EXPECT_EQ(sent.requests[1].url(), std::string(kBase) + "/Sessions?ControllableByUserId=top");
  EXPECT_EQ(sent.requests[1].header("X-MediaBrowser-Token"), "7");
}

TEST(Emby, LookupReplies) {
  struct Case {
    tw::Result<tw::HttpResponse> reply;
    std::string error;  // "": no sessions, a warning and success
  } cases[] = {
      {tw::test::http_response(200, "not json"), ""},
      {tw::test::http_response(200, R"("")"), ""},
      {tw::test::http_response(200, "{}"), ""},
      {tw::test::http_response(200, "[]"), ""},
      {tw::test::http_response(200, R"({"Id":"s"})"), "unexpected Emby sessions response"},
      {tw::test::http_response(200, "[1]"), "unexpected Emby sessions response"},
      {tw::test::http_response(200, "null"), "unexpected Emby sessions response"},
      {tw::test::http_response(200, R"("x")"), "unexpected Emby sessions response"},
      // A failed lookup fails the target instead of counting as no sessions.
      {tw::test::http_response(500, "down"), "500"},
      {std::unexpected(tw::NotifyError::transient("connection reset")), "connection reset"},
  };
  for (auto& c : cases) {
    const auto sent =
        send("emby://alice@127.0.0.1", note("B"), [&](tw::test::RecordingPlatform& p) {
          p.respond_json(200, login_reply()).respond(c.reply);
        });
    EXPECT_EQ(sent.requests.size(), 2u) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(sent.delivered()) << sent.errors("; ");
      EXPECT_EQ(sent.warnings, std::vector<std::string>{"Emby: there were no sessions to notify"});
    } else {
      EXPECT_FALSE(sent.delivered()) << c.error;
      EXPECT_THAT(sent.errors("; "), testing::HasSubstr(c.error));
      EXPECT_THAT(sent.errors("; "), testing::HasSubstr("session lookup"));
    }
  }
}

TEST(Emby, AFailedMessageFailsTheTargetAndTheOthersAreStillSent) {
  const auto sent = send("emby://alice@127.0.0.1", note("B"), [](tw::test::RecordingPlatform& p) {
    p.respond_json(200, login_reply())
        .respond_json(200, json::array({{{"Id", "s1"}}, {{"Id", "s2"}}}))
        .respond(500, "busy")
        .respond(204);
  });
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(sent.requests[3].url(), std::string(kBase) + "/Sessions/s2/Message");
  EXPECT_FALSE(sent.delivered());
  EXPECT_THAT(sent.errors("; "), testing::HasSubstr("send"));
  EXPECT_THAT(sent.errors("; "), testing::HasSubstr("500"));
  std::vector<std::string> accepted;
  for (const auto& outcome : sent.results.at(0).last_outcomes)
    if (!outcome.error) accepted.push_back(outcome.label.value_or(""));
  EXPECT_EQ(accepted, std::vector<std::string>{"s2"});
}

TEST(Emby, StoredSessionIsUsedAndRenewedOnce) {
  tw::test::NotifyHarness h;
  h.add("emby://alice@127.0.0.1");
  // First run: sign in; the session stays stored because the run is not closed.
  h.platform->respond_json(200, login_reply()).respond_json(200, json::array());
  ASSERT_TRUE(h.run(note("B")).at(0).delivered());
  ASSERT_EQ(h.platform->requests.size(), 2u);

  // Second run: the stored token is used; its 401 removes it, one new sign-in follows.
  h.platform->respond(401)
      .respond_json(200, {{"AccessToken", "tok-2"}, {"Id", "uid-2"}})
      .respond_json(200, json::array({{{"Id", "s9"}}}))
      .respond(204);
  ASSERT_TRUE(h.run(note("B")).at(0).delivered());
  const auto& r = h.platform->requests;
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[2].url(), std::string(kBase) + "/Sessions?ControllableByUserId=uid-1");
  EXPECT_EQ(r[2].header("X-MediaBrowser-Token"), "tok-1");
  EXPECT_EQ(r[3].url(), std::string(kBase) + "/Users/AuthenticateByName");
  EXPECT_EQ(r[4].url(), std::string(kBase) + "/Sessions?ControllableByUserId=uid-2");
  EXPECT_EQ(r[5].url(), std::string(kBase) + "/Sessions/s9/Message");
  EXPECT_EQ(r[5].header("X-MediaBrowser-Token"), "tok-2");

  // Third run: a fresh session answered 401 is not renewed again.
  h.platform->respond(401).respond_json(200, login_reply()).respond(401);
  const auto third = h.run(note("B"));
  EXPECT_FALSE(third.at(0).delivered());
  EXPECT_EQ(h.platform->requests.size(), 9u);
}

}  // namespace

}  // namespace emby_test
