// The request frame of the Matrix client chain on the recording platform: how a spec becomes a
// request, the answers a continuation receives, the 429 policy on the virtual monotonic clock,
// the outcomes and the logout teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix_support.hpp"
#include "services/matrix/server/auth.hpp"

namespace frame_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Contains;
using testing::Not;
using tw::test::matrix::Frame;

namespace {

// Asks the sink for the Warn level alone, so a test can look for one logged text, or for no
// warning at all, without wading through entries of other levels.
std::vector<std::string> warnings(const Frame& f) { return f.sink->messages(tw::log::Level::Warn); }

TEST(MatrixFrame, RequestsFromSpecs) {
  Frame f;
  // The keys stand as b, a on purpose. nlohmann's default json keeps object keys sorted, so the
  // body on the wire is {"a":"x","b":1}, and the exact text can be compared below.
  auto post = mx::matrix_post_json("/rooms/!r/send", json{{"b", 1}, {"a", "x"}});
  post = mx::with_query_pair(std::move(post), "kind", "user");
  post.no_redirects = true;
  post.timeout = seconds(7);
  // The answer is queued before the run, because run takes the chain through to its continuation.
  // The recorded request and f.got can be read once it has returned.
  f.platform->respond_json(200, json{{"event_id", "$e"}});
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), std::move(post), f.keep())));
  // An ASSERT and not an EXPECT: indexing an empty vector is undefined, so a missing request has
  // to end the test before requests[0].
  ASSERT_EQ(f.platform->requests.size(), 1u);
  const auto& r = f.platform->requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://matrix.example.org/_matrix/client/v3/rooms/!r/send?kind=user");
  // Comparing the list as a whole checks order as well as values: Content-Type comes last unless
  // the spec asks otherwise, as CallsWithSettingsOfTheirOwn does.
  EXPECT_EQ(r.request.headers, (tw::HeaderList{{"User-Agent", f.asset.app_id},
                                               {"Accept", "application/json"},
                                               {"Authorization", "Bearer tok"},
                                               {"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body(), R"({"a":"x","b":1})");
  EXPECT_FALSE(r.request.follow_redirects);
  // The spec gives just the general time-out of 7 s, and that one value fills both the connect and
  // the read limit.
  EXPECT_EQ(r.request.connect_timeout, seconds(7));
  EXPECT_EQ(r.request.read_timeout, seconds(7));
  ASSERT_TRUE(f.got);
  EXPECT_TRUE(f.got->ok);
  EXPECT_EQ(f.got->status, 200);
  EXPECT_EQ(f.got->body, (json{{"event_id", "$e"}}));
}

TEST(MatrixFrame, TargetsPrefixesBodiesAndAuth) {
  // The scheme without the s gives an http address, and v=2 moves the media path to r0. The upload
  // therefore ends at /_matrix/media/r0/upload and not under the client prefix.
  Frame v2("matrix://u:p@127.0.0.1:8008/!room?v=2");
  mx::MatrixRequestSpec upload;
  upload.target = mx::MediaUpload{};
  upload.method = tw::HttpMethod::Post;
  upload.body = mx::RawBody{tw::make_shared_bytes("PNGDATA"), "image/png"};
  // The space in the name shows which encoding the query uses: "a b.png" becomes a+b.png, the form
  // style, and not a%20b.png.
  upload.query = {{"filename", "a b.png"}};
  ASSERT_TRUE(v2.run(mx::matrix_request(v2.session(std::nullopt), std::move(upload), v2.keep())));
  const auto& r = v2.platform->requests.at(0);
  EXPECT_EQ(r.url(), "http://127.0.0.1:8008/_matrix/media/r0/upload?filename=a+b.png");
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.body(), "PNGDATA");
  // No access token: the upload carries no "Authorization" header at all.
  EXPECT_FALSE(r.header("Authorization"));

  Frame f;
  auto get = mx::matrix_get("/account/whoami");
  // The session still holds its token here. With auth off it must stay out of the headers, and as
  // a GET has no body there is no Content-Type either.
  get.auth = false;
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), std::move(get), f.keep())));
  mx::MatrixRequestSpec absolute = mx::matrix_get("");
  // An absolute target replaces the path given to matrix_get and is used as it stands: neither the
  // home server's host nor the /_matrix/client/v3 prefix is put in front.
  absolute.target = mx::AbsoluteUrl{"https://other.example/.well-known/matrix/client"};
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), std::move(absolute), f.keep())));
  // Both runs share one Frame and its platform, so the requests add up: index 0 is whoami, index 1
  // the absolute address.
  ASSERT_EQ(f.platform->requests.size(), 2u);
  EXPECT_EQ(f.platform->requests[0].url(),
            "https://matrix.example.org/_matrix/client/v3/account/whoami");
  EXPECT_FALSE(f.platform->requests[0].header("Authorization"));
  EXPECT_FALSE(f.platform->requests[0].header("Content-Type"));
  EXPECT_EQ(f.platform->requests[1].url(), "https://other.example/.well-known/matrix/client");
}

// A call's own time-outs, answer limit and header order; the other calls keep the frame's.
TEST(MatrixFrame, CallsWithSettingsOfTheirOwn) {
  Frame f;
  mx::MatrixRequestSpec own;
  own.target = mx::MediaUpload{};
  own.method = tw::HttpMethod::Post;
  own.body = mx::RawBody{tw::make_shared_bytes("SEALED"), "application/octet-stream"};
  // Three different values show which setting wins: with 7, 3 and 40 s the request must carry 3
  // for connect and 40 for read, so the general 7 s gives way in both places.
  own.timeout = seconds(7);
  own.connect_timeout = seconds(3);
  own.read_timeout = seconds(40);
  own.body_limit = 4096;
  // Moves Content-Type up to the place right after User-Agent, ahead of Accept and Authorization,
  // where the default order puts it last.
  own.content_type_first = true;
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), std::move(own), f.keep())));
  // Sent through the same Frame after the special call, so a setting that leaked from the first
  // request into the next would show up here.
  mx::MatrixRequestSpec plain = mx::matrix_post_json("/keys/claim", json::object());
  plain.timeout = seconds(7);
  ASSERT_TRUE(f.run(mx::matrix_request(f.session(), std::move(plain), f.keep())));
  ASSERT_EQ(f.platform->requests.size(), 2u);
  const tw::OutgoingRequest& a = f.platform->requests[0].request;
  EXPECT_EQ(a.headers, (tw::HeaderList{{"User-Agent", f.asset.app_id},
                                       {"Content-Type", "application/octet-stream"},
                                       {"Accept", "application/json"},
                                       {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(a.connect_timeout, seconds(3));
  EXPECT_EQ(a.read_timeout, seconds(40));
  EXPECT_EQ(a.body_limit, 4096u);
  const tw::OutgoingRequest& b = f.platform->requests[1].request;
  EXPECT_EQ(b.headers.back(), (tw::Header{"Content-Type", "application/json"}));
  EXPECT_EQ(b.connect_timeout, seconds(7));
  EXPECT_EQ(b.read_timeout, seconds(7));
  // Measured against a default-built OutgoingRequest and not a number, so the check keeps its
  // meaning when the default limit changes.
  EXPECT_EQ(b.body_limit, tw::OutgoingRequest{}.body_limit);
}

// A continuation that records a failed target the way the room steps do, then ends the send.
mx::MatrixContinuation fail_target(Frame& f) {
  // The lambda holds the Frame by reference, so the Frame must outlive the run. The session is
  // copied into got_session after the outcome is pushed and before the outcomes are moved out; a
  // copy taken later would hold a moved-from list.
  return [&f](mx::MatrixSession s, mx::MatrixResponse r) {
    f.got = r;
    if (!r.ok) mx::push_target_outcome(s, "!room", tw::NotifyError::service("send failed"));
    f.got_session = s;
    return tw::PlanStep::all(mx::outcomes_to_steps(std::move(s.outcomes)));
  };
}

TEST(MatrixFrame, TwoThrottledAnswersCarryTheDelayToTheOutcome) {
  Frame f;
  f.platform->respond_json(429, json{{"retry_after_ms", 2500}});
  f.platform->respond_json(429, json{{"retry_after_ms", 2500}});
  EXPECT_FALSE(
      f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), fail_target(f))));
  EXPECT_EQ(f.platform->requests.size(), 2u);
  // Two waits for two requests: the delay is also slept after the second 429, although no third
  // request follows. The log counts down the same way, first 1 retry left, then 0.
  EXPECT_EQ(f.platform->sleeps,
            (std::vector<tw::Duration>{milliseconds(2500), milliseconds(2500)}));
  EXPECT_GE(f.platform->requests[1].at - f.platform->requests[0].at, milliseconds(2500));
  const auto w = warnings(f);
  EXPECT_THAT(w, Contains("Matrix server requested we throttle back 2500ms; retries left 1."));
  EXPECT_THAT(w, Contains("Matrix server requested we throttle back 2500ms; retries left 0."));
  ASSERT_TRUE(f.got);
  EXPECT_EQ(f.got->status, 429);
  EXPECT_FALSE(f.got->ok);
  // The pending delay went into the outcome and is gone from the session.
  EXPECT_FALSE(f.got_session->pending_retry_after);
  ASSERT_EQ(f.plan.outcomes.size(), 1u);
  EXPECT_EQ(f.plan.outcomes[0].label, "!room");
  // root() reaches the error beneath any label. The continuation pushed a plain service error; the
  // pending delay turned it into an HttpRetry with status 429 and kept its text.
  const auto* retry = f.plan.outcomes[0].error->root().as<tw::error::HttpRetry>();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 429);
  EXPECT_EQ(retry->delay, milliseconds(2500));
  EXPECT_EQ(retry->text, "send failed");
}

TEST(MatrixFrame, ThrottleBodies) {
  // Each row is the body of a 429, the requests expected and the waits expected. An unusable body
  // ends the call after one request. An errcode or an error object without a number waits the
  // default 1 s, true counts as 1 ms, zero resends at once, and 900000 ms is cut to 300 s.
  const struct {
    std::string body;
    std::size_t requests;
    std::vector<tw::Duration> sleeps;
  } cases[] = {
      {R"({"error":"slow down"})", 1, {}},
      {"", 1, {}},
      {"[1]", 1, {}},
      {R"({"retry_after_ms":"soon"})", 1, {}},
      {R"({"error":{"retry_after_ms":120}})", 2, {milliseconds(120)}},
      {R"({"error":{}})", 2, {seconds(1)}},
      {R"({"errcode":"M_LIMIT_EXCEEDED"})", 2, {seconds(1)}},
      {R"({"retry_after_ms":true})", 2, {milliseconds(1)}},
      {R"({"retry_after_ms":0})", 2, {tw::Duration::zero()}},
      {R"({"retry_after_ms":900000})", 2, {seconds(300)}},
  };
  for (const auto& c : cases) {
    Frame f;
    f.platform->respond(429, c.body);
    // Answers the resend. In the rows that stop after one request it stays in the queue unused.
    f.platform->respond_json(200, json::object());
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/sync"), f.keep()));
    EXPECT_EQ(f.platform->requests.size(), c.requests) << c.body;
    EXPECT_EQ(f.platform->sleeps, c.sleeps) << c.body;
    ASSERT_TRUE(f.got) << c.body;
    // The second answer is a 200 with an object, so "two requests" and "ok" must go together;
    // after a single request the 429 itself is what the continuation gets.
    EXPECT_EQ(f.got->ok, c.requests == 2) << c.body;
    if (c.body.empty()) {
      EXPECT_THAT(warnings(f), Contains("Invalid response from Matrix server."));
    }
  }
}

TEST(MatrixFrame, RetryWindow) {
  {
    // A window already ended: no resend, the delay is kept for the next outcome.
    Frame f;
    f.platform->respond_json(429, json{{"retry_after_ms", 2500}});
    auto spec = mx::matrix_get("/sync");
    spec.retry_window = tw::Duration::zero();
    (void)f.run(mx::matrix_request(f.session(), std::move(spec), f.keep()));
    EXPECT_EQ(f.platform->requests.size(), 1u);
    EXPECT_TRUE(f.platform->sleeps.empty());
    EXPECT_THAT(warnings(f), Contains("Matrix server requested we throttle back, but our retry "
                                      "budget is exhausted."));
    EXPECT_EQ(f.got->status, 429);
    // f.keep() pushes no outcome, so nothing uses the delay up and it stays in the session. With
    // fail_target above, the same field ends empty.
    EXPECT_EQ(f.got_session->pending_retry_after, milliseconds(2500));
  }
  {
    // The wait is cut to what is left of the window, after which the call is not sent again.
    Frame f;
    f.platform->respond_json(429, json{{"retry_after_ms", 2500}});
    auto spec = mx::matrix_get("/sync");
    // The server asks for 2500 ms and the window has 1000 ms left, so 1000 ms are slept and the
    // window is over. The session still keeps the full 2500 ms, since that is what the server
    // wanted.
    spec.retry_window = seconds(1);
    (void)f.run(mx::matrix_request(f.session(), std::move(spec), f.keep()));
    EXPECT_EQ(f.platform->requests.size(), 1u);
    EXPECT_EQ(f.platform->sleeps, (std::vector<tw::Duration>{seconds(1)}));
    EXPECT_THAT(warnings(f),
                Contains("Matrix server requested we throttle back 1000ms; retries left 1."));
    EXPECT_EQ(f.got->status, 429);
    EXPECT_EQ(f.got_session->pending_retry_after, milliseconds(2500));
  }
}

TEST(MatrixFrame, AnswersOtherThanThrottling) {
  const std::string kHandshake404 = "Failed to handshake with Matrix server: error=404.";
  {
    // An empty body is not JSON. The status stays 200 while ok is false, so a continuation has to
    // test ok and not the status.
    Frame f;
    f.platform->respond(200, "");
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    EXPECT_FALSE(f.got->ok);
    EXPECT_EQ(f.got->status, 200);
    EXPECT_THAT(warnings(f), Contains("Invalid response from Matrix server."));
  }
  {
    Frame f;
    f.platform->respond_json(404, json{{"errcode", "M_NOT_FOUND"}});
    auto spec = mx::matrix_get("/rooms/!r/state/m.room.encryption");
    // Listing a status silences the warning but does not make the answer a success: ok stays
    // false, and the parsed body lets the caller read the errcode.
    spec.accepted_statuses = {404};
    (void)f.run(mx::matrix_request(f.session(), std::move(spec), f.keep()));
    EXPECT_EQ(f.got->status, 404);
    EXPECT_FALSE(f.got->ok);
    EXPECT_EQ(f.got->body["errcode"], "M_NOT_FOUND");
    EXPECT_TRUE(warnings(f).empty());
  }
  {
    // The same 404 as above without the listed status, which now brings the handshake warning.
    Frame f;
    f.platform->respond_json(404, json{{"errcode", "M_NOT_FOUND"}});
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    EXPECT_THAT(warnings(f), Contains(kHandshake404));
  }
  {
    Frame f;
    // Twenty spaces and {} make 22 bytes of valid JSON, so with a limit of 10 the answer can be
    // refused for its size alone, not for its syntax.
    f.platform->respond(200, std::string(20, ' ') + "{}");
    auto spec = mx::matrix_get("/login");
    spec.response_limit = 10;
    (void)f.run(mx::matrix_request(f.session(), std::move(spec), f.keep()));
    EXPECT_FALSE(f.got->ok);
    EXPECT_EQ(f.got->body, json::object());
    EXPECT_THAT(warnings(f), Contains("Matrix response exceeded 10 bytes; discarding it."));
  }
  {
    Frame f;
    // No HTTP answer exists when the send itself fails. The response then shows status 500 with
    // error set, and the set error is what tells it from a 500 the server really sent.
    f.platform->fail_send(tw::NotifyError::transient("connection refused"));
    (void)f.run(mx::matrix_request(f.session(), mx::matrix_get("/joined_rooms"), f.keep()));
    ASSERT_TRUE(f.got->error);
    EXPECT_EQ(f.got->status, 500);
    EXPECT_FALSE(f.got->ok);
  }
  {
    // A 200 clears a delay left by an earlier throttled call.
    Frame f;
    auto s = f.session();
    s.pending_retry_after = seconds(3);
    // A 202 instead of a 200 also shows that ok is not tied to the one status 200.
    f.platform->respond_json(202, json{{"ok", true}});
    (void)f.run(mx::matrix_request(std::move(s), mx::matrix_get("/x"), f.keep()));
    EXPECT_TRUE(f.got->ok);
    EXPECT_FALSE(f.got_session->pending_retry_after);
  }
}

TEST(MatrixFrame, PendingCallAfterDiscovery) {
  Frame f;
  // The pending call keeps the spec and the continuation until discovery has a result. On false
  // the continuation still runs, with status 500 and no error, so the chain ends in its own
  // handler although nothing was sent.
  auto failed = mx::matrix_pending_call(mx::matrix_get("/joined_rooms"), f.keep());
  ASSERT_TRUE(f.run(failed(f.session(), false)));
  EXPECT_TRUE(f.platform->requests.empty());
  EXPECT_EQ(f.got->status, 500);
  EXPECT_FALSE(f.got->ok);
  EXPECT_FALSE(f.got->error);

  auto settled = mx::matrix_pending_call(mx::matrix_get("/joined_rooms"), f.keep());
  ASSERT_TRUE(f.run(settled(f.session(), true)));
  ASSERT_EQ(f.platform->requests.size(), 1u);
  EXPECT_EQ(f.platform->requests[0].url(),
            "https://matrix.example.org/_matrix/client/v3/joined_rooms");
}

TEST(MatrixFrame, OneShotCountsTellAForgottenContinuation) {
  // The counts come from a free function and may already include continuations of other tests in
  // this process, so the test compares differences and not totals.
  const auto before = mx::one_shot_counts();
  {
    // Nobody calls this continuation. Leaving the inner block destroys it, which is the one drop;
    // the moved-from variable must not add a second.
    mx::MatrixContinuation forgotten = [](mx::MatrixSession, mx::MatrixResponse) {
      return tw::PlanStep::done();
    };
    mx::MatrixContinuation moved = std::move(forgotten);  // a move is no call and no drop
  }
  const auto after = mx::one_shot_counts();
  // Counting is a compile-time choice. Where it is off, the numbers mean nothing and the test just
  // proves that the code builds and runs.
  if constexpr (mx::detail::kCountOneShots) {
    EXPECT_EQ(after.made - before.made, 1u);
    EXPECT_EQ(after.dropped - before.dropped, 1u);
  }
}

TEST(MatrixFrame, RetryAfterReadersAndConversions) {
  // This reader is stricter than the resend policy in ThrottleBodies: zero gives no delay here,
  // while there it means an immediate resend. 1.5 ms must come out as 1500 µs, so fractions are
  // not cut off. In nanoseconds 9.3e12 ms is 9.3e18, just past the signed 64-bit limit of about
  // 9.22e18.
  const struct {
    json body;
    std::optional<tw::Duration> delay;
  } cases[] = {
      {json{{"retry_after_ms", 2500}}, milliseconds(2500)},
      {json{{"retry_after_ms", 1.5}}, std::chrono::microseconds(1500)},
      {json{{"error", {{"retry_after_ms", 10}}}}, milliseconds(10)},
      {json{{"retry_after_ms", "1"}}, std::nullopt},
      {json{{"retry_after_ms", 0}}, std::nullopt},
      {json{{"error", "x"}}, std::nullopt},
      {json::array(), std::nullopt},
      // Too large for a duration: the largest one, never an overflow.
      {json{{"retry_after_ms", 1e300}}, tw::Duration::max()},
      {json{{"retry_after_ms", 9.3e12}}, tw::Duration::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(mx::parse_retry_after(c.body), c.delay) << c.body.dump();

  const auto delay = seconds(4);
  auto from_service = mx::with_retry_after(tw::NotifyError::service("send failed"), delay);
  ASSERT_TRUE(from_service.as<tw::error::HttpRetry>());
  EXPECT_EQ(from_service.as<tw::error::HttpRetry>()->delay, delay);
  EXPECT_EQ(from_service.as<tw::error::HttpRetry>()->text, "send failed");
  auto from_status = mx::with_retry_after(tw::NotifyError::http_status(429, "busy"), delay);
  EXPECT_EQ(from_status.as<tw::error::HttpRetry>()->delay, delay);
  // A labelled error keeps its label: the Context stays outermost and just the root beneath it
  // becomes an HttpRetry, so the message still names the step that failed.
  auto wrapped =
      mx::with_retry_after(tw::label_error(tw::NotifyError::service("x"), "send"), delay);
  ASSERT_TRUE(wrapped.as<tw::error::Context>());
  EXPECT_EQ(wrapped.as<tw::error::Context>()->label, "send");
  EXPECT_EQ(wrapped.root().as<tw::error::HttpRetry>()->delay, delay);
  // A 500 is no throttling, so the delay is not attached and the error keeps its kind.
  auto other = mx::with_retry_after(tw::NotifyError::http_status(500, "boom"), delay);
  EXPECT_TRUE(other.as<tw::error::HttpStatus>());
}

TEST(MatrixFrame, OutcomesAndDeliveredTargets) {
  Frame f;
  auto s = f.session();
  EXPECT_FALSE(mx::target_already_delivered(s, "#a"));
  mx::push_target_delivered(s, "#a");
  mx::push_target_outcome(s, "#b", tw::NotifyError::service("nope"));
  EXPECT_TRUE(mx::target_already_delivered(s, "#a"));
  // The delivery goes into the Frame's memory as well as the session, under a key that ends in the
  // target.
  EXPECT_TRUE(tw::delivery_recorded(f.memory, "0:target:#a"));
  ASSERT_EQ(s.outcomes.size(), 3u);
  // One failed target is enough to make the run false, though "#a" was delivered.
  EXPECT_FALSE(f.run(tw::PlanStep::all(mx::outcomes_to_steps(std::move(s.outcomes)))));
  ASSERT_EQ(f.plan.outcomes.size(), 3u);
  EXPECT_EQ(f.plan.outcomes[0].label, "#a");
  EXPECT_FALSE(f.plan.outcomes[0].error);
  EXPECT_EQ(f.plan.outcomes[1].label, "#b");
  EXPECT_TRUE(f.plan.outcomes[1].error);
}

TEST(MatrixFrame, TextReaders) {
  using Parts = std::optional<mx::IdParts>;
  // A user id needs its leading @ and a name after it; the server part may be absent. Blanks
  // around it and percent escapes are undone first, and upper case is kept, as in "Bob".
  EXPECT_EQ(mx::parse_user_id("@bob:example.org"), (Parts{{"bob", "example.org"}}));
  EXPECT_EQ(mx::parse_user_id(" %40Bob%3Aexample.org "), (Parts{{"Bob", "example.org"}}));
  EXPECT_EQ(mx::parse_user_id("@bob"), (Parts{{"bob", std::nullopt}}));
  EXPECT_EQ(mx::parse_user_id("bob:example.org"), std::nullopt);
  EXPECT_EQ(mx::parse_user_id("@"), std::nullopt);
  // "&#33;" is the HTML entity for "!", the sign a room id must start with. An alias is more
  // lenient: the bare word "general" is taken as well as "#general".
  EXPECT_EQ(mx::parse_room_id("&#33;abc:hs.example"), (Parts{{"abc", "hs.example"}}));
  EXPECT_EQ(mx::parse_room_id("#abc"), std::nullopt);
  EXPECT_EQ(mx::parse_room_alias("general"), (Parts{{"general", std::nullopt}}));
  EXPECT_EQ(mx::parse_room_alias("%23general%3Ahs.example"), (Parts{{"general", "hs.example"}}));
  // The port belongs to the server name and is not split off.
  EXPECT_EQ(mx::server_name_of("@u:hs.example:8448"), "hs.example:8448");
  EXPECT_EQ(mx::server_name_of("@u"), std::nullopt);
  EXPECT_EQ(mx::json_string_field(json{{"a", "x"}, {"b", 1}}, "a"), "x");
  EXPECT_EQ(mx::json_string_field(json{{"b", 1}}, "b"), std::nullopt);
  EXPECT_EQ(mx::json_string_field(json::array({"a"}), "a"), std::nullopt);

  // The scheme must be https in either case, and a port, if digits follow the colon, must lie
  // within 1 to 65535, so 0 and 65536 both fail. User info and a fragment are refused, while a
  // path or a query passes this check.
  const struct {
    std::string_view url;
    bool ok;
  } urls[] = {
      {"https://matrix.example.org", true},
      {"HTTPS://matrix.example.org:8448/path", true},
      {"https://matrix.example.org:", true},
      {"https://[::1]:8448", true},
      {"https://127.0.0.1?x", true},
      {"http://matrix.example.org", false},
      {"https://user@matrix.example.org", false},
      {"https://matrix.example.org#frag", false},
      {"https://matrix.example.org:0", false},
      {"https://matrix.example.org:65536", false},
      {"https://matrix.example.org:84a", false},
      {"https://", false},
      {"https://bad*host", false},
  };
  for (const auto& c : urls) EXPECT_EQ(mx::is_https_base_url(c.url), c.ok) << c.url;
}

TEST(MatrixTeardown, LogoutOnlyForAStoredLoginOfItsOwn) {
  // Builds the service through the registered constructor, as a real URL would. value() throws on
  // a URL that cannot be parsed, so a typing error in a case cannot pass as "no teardown".
  auto service_of = [](std::string_view url) {
    return std::move(tw::services::matrix_details.constructor(tw::parse_url(url).value()).value());
  };
  auto platform = tw::test::RecordingPlatform::make();
  const tw::Asset asset = tw::default_asset();
  auto memory_store = [&] { return tw::open_store(std::nullopt, "m", platform->env_handle()); };
  auto context_of = [&](tw::StoreHandle store) {
    return tw::SendContext{asset, std::move(store), nullptr, {}, {}, platform->env_handle()};
  };

  // Webhook modes have no teardown.
  EXPECT_FALSE(service_of("matrix://u:p@127.0.0.1/?mode=matrix")
                   ->teardown_request(context_of(memory_store())));
  // The URL's own token, no user: no logout, even when the same token is stored.
  auto own = memory_store();
  // The stored token equals the one in the URL, so comparing tokens would not reveal whose login
  // it is. A logout here would end a token that the user supplied.
  own->set("access_token", "Tok3n");
  EXPECT_FALSE(service_of("matrixs://Tok3n@hs.example/!r")->teardown_request(context_of(own)));
  // No token, or an empty one.
  EXPECT_FALSE(
      service_of("matrixs://u:p@hs.example/!r")->teardown_request(context_of(memory_store())));
  auto empty = memory_store();
  empty->set("access_token", "");
  EXPECT_FALSE(service_of("matrixs://u:p@hs.example/!r")->teardown_request(context_of(empty)));
  // A store kept in a file keeps its login for the next run.
  auto file_store = tw::open_store(std::filesystem::path("/tmp/matrix-teardown-test"), "ns",
                                   platform->env_handle());
  // User and token are as in the case that does log out; the file behind the store is the
  // difference.
  file_store->set("access_token", "abc");
  EXPECT_FALSE(service_of("matrixs://u:p@hs.example/!r")->teardown_request(context_of(file_store)));

  // A login of its own in a memory store: POST /logout, then the login is forgotten.
  Frame f("matrixs://u:p@hs.example/!r?discovery=no");
  f.store->set("access_token", "abc");
  f.store->set("user_id", "@u:hs.example");
  f.store->set("device_id", "DEV");
  f.store->set("transaction_id", 7);
  // A key that has nothing to do with the login. It must survive, which shows that the teardown
  // removes the login's own keys and does not empty the store.
  f.store->set("keep_me", 1);
  auto service = service_of("matrixs://u:p@hs.example/!r?discovery=no");
  auto step = service->teardown_request(*f.context);
  ASSERT_TRUE(step);
  f.platform->respond_json(200, json::object());
  EXPECT_TRUE(f.run(std::move(*step)));
  ASSERT_EQ(f.platform->requests.size(), 1u);
  const auto& r = f.platform->requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://hs.example/_matrix/client/v3/logout");
  EXPECT_EQ(r.header("Authorization"), "Bearer abc");
  EXPECT_EQ(r.json(), json::object());
  EXPECT_EQ(f.store->keys(), (std::vector<std::string>{"keep_me"}));
}

TEST(MatrixSession, LoadedFromTheStore) {
  Frame f;
  f.store->set("user_id", "@u:hs.example");
  f.store->set("access_token", "abc");
  f.store->set("device_id", 12);  // not a text: ignored
  f.store->set("transaction_id", 41);
  // Without a token passed in, the session takes the stored one. The home server is the part of
  // the user id after the colon: "@u:hs.example" gives hs.example.
  auto s = f.session(std::nullopt);
  EXPECT_EQ(s.home_server, "hs.example");
  EXPECT_EQ(s.access_token, "abc");
  EXPECT_FALSE(s.device_id);
  EXPECT_EQ(s.transaction_id, mx::TransactionId(std::uint64_t{41}));
  // A negative counter cannot be a transaction id, so the session starts again at 0 and does not
  // wrap to a huge unsigned number.
  f.store->set("transaction_id", -3);
  EXPECT_EQ(f.session(std::nullopt).transaction_id, mx::TransactionId(std::uint64_t{0}));
}

}  // namespace

}  // namespace frame_test
