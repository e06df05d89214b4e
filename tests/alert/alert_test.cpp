// The alerting services on the recording platform: what each request carries, field by field,
// how the URL's options and the notification type choose it, and the refused URLs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "core/registry.hpp"
#include "services/alert/jira.hpp"
#include "services/alert/spike.hpp"
#include "services/alert/splunk.hpp"
#include "support/forwarding_platform.hpp"
#include "support/notify_harness.hpp"
#include "support/send.hpp"

namespace alert_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

using tw::test::Sent;

// Sends one notification through the service that the URL names and returns what the recording
// platform captured. Replies for `statuses` are queued in order, so {500, 204} answers the first
// request with 500 and the second with 204. With no statuses nothing is queued, and the tests that
// do this still expect delivery.
Sent send(std::string_view url, std::string body, std::string title,
          tw::NotifyType type = tw::NotifyType::Info, std::vector<int> statuses = {}) {
  // `text_notification` takes just the body and title, so the type has to be set on the result
  // before it is sent.
  tw::Notification n = tw::test::text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  // The callback captures `statuses` by reference and queues the replies on the platform, so they
  // have to be in place before the request that consumes them.
  return tw::test::send(url, n, [&](tw::test::RecordingPlatform& p) {
    for (int status : statuses) p.respond(status);
  });
}

// Only adds the URL and never sends, so it covers the refusals made while a URL is parsed. An
// empty string means the URL was accepted, which is why some checks compare against "".
std::string url_error(std::string_view url) {
  tw::test::NotifyHarness h;
  auto added = tw::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

// Leaves the URL untouched for an empty query, so the rows without options test a URL that has no
// "?" at all.
std::string with_query(std::string url, std::string_view query) {
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// Expected ids are computed with the library's own digest helpers. The tests therefore pin which
// text is hashed (title, or trimmed first body line) and its lower-case hex form, not the hash
// function itself.
std::string sha256_hex(std::string_view text) { return tw::hex_lower(tw::sha256_digest(text)); }

// Without an action neither an id nor a status is sent. `map` adds the id and sets a status only
// when the type calls for one: a failure gets the id alone, a success also gets "resolved". An
// explicit `external_id` or `dedup` takes the place of the digest, and `dedup` is sent even when
// no action is given.
TEST(Signl4, ActionsChooseStatusAndExternalId) {
  using T = tw::NotifyType;
  // One row per combination of options and type. `expected` holds just the fields that vary; the
  // loop adds the title, body and source system shared by all rows.
  struct Case {
    std::string query;
    T type;
    std::string title, body;
    json expected;  // the X-S4 fields besides the source system
  } cases[] = {
      {"", T::Failure, "Disk full", "b", json::object()},
      {"action=map", T::Failure, "Disk full", "b", {{"X-S4-ExternalID", sha256_hex("Disk full")}}},
      {"action=m",
       T::Success,
       "Disk full",
       "b",
       {{"X-S4-ExternalID", sha256_hex("Disk full")}, {"X-S4-Status", "resolved"}}},
      {"action=ack",
       T::Info,
       "Disk full",
       "b",
       {{"X-S4-ExternalID", sha256_hex("Disk full")}, {"X-S4-Status", "acknowledged"}}},
      {"action=resolve&status=custom",
       T::Info,
       "Disk full",
       "b",
       {{"X-S4-ExternalID", sha256_hex("Disk full")}, {"X-S4-Status", "custom"}}},
      // Without a title the id comes from the body's first line, trimmed.
      {"action=resolve",
       T::Info,
       "",
       "  first line \nsecond",
       {{"X-S4-ExternalID", sha256_hex("first line")}, {"X-S4-Status", "resolved"}}},
      {"external_id=inc-7&action=map",
       T::Success,
       "t",
       "b",
       {{"X-S4-ExternalID", "inc-7"}, {"X-S4-Status", "resolved"}}},
      {"dedup=inc%2F8", T::Info, "t", "b", {{"X-S4-ExternalID", "inc/8"}}},
      {"service=db&location=Berlin&alerting_scenario=single_ack&filtering=yes",
       T::Info,
       "t",
       "b",
       {{"X-S4-Service", "db"},
        {"X-S4-Location", "Berlin"},
        {"X-S4-AlertingScenario", "single_ack"},
        {"X-S4-Filtering", true}}},
  };
  // The whole JSON object is compared, so a field that should be absent fails the row just as a
  // wrong value does. For instance, the `filtering=yes` row requires the boolean true, not the
  // text "yes".
  for (const auto& c : cases) {
    const auto sent = send(with_query("signl4://S3cret-team", c.query), c.body, c.title, c.type);
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    json expected = c.expected;
    // An empty title is replaced by the default in the payload, but the external id does not
    // follow it: the row without a title expects the digest of "first line", not of "Tidewing
    // Notifications".
    expected["title"] = c.title.empty() ? "Tidewing Notifications" : c.title;
    expected["body"] = c.body;
    expected["X-S4-SourceSystem"] = "Tidewing";
    EXPECT_EQ(sent.requests[0].json(), expected) << c.query;
  }
}

// Covers the parts of the request that do not depend on the action. `secret` in the query wins
// over the host part of the URL.
TEST(Signl4, RequestAndRefusals) {
  const auto sent = send("signl4://S3cret-team", "b", "t");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://connect.signl4.com/webhook/S3cret-team");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // No User-Agent is expected here, while the tests of the other services below expect "Tidewing".
  // A change to shared header handling must keep this difference.
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_TRUE(sent.results.at(0).delivered());
  EXPECT_EQ(send("signl4://s?secret=Other", "b", "t").requests.at(0).url(),
            "https://connect.signl4.com/webhook/Other");
  // A 204 counts as a failure for this service although it is in the success range, so acceptance
  // must not be widened to all 2xx replies.
  EXPECT_EQ(send("signl4://s", "b", "t", tw::NotifyType::Info, {204}).errors().size(), 1u);
  EXPECT_EQ(url_error("signl4://s?action=page"), "SIGNL4: the SIGNL4 action specified is invalid");
  // The secret "%20" decodes to a single space and is refused as blank, before any request could
  // be made.
  EXPECT_EQ(url_error("signl4://%20"),
            "SIGNL4: an invalid SIGNL4 team or integration secret was specified");
}

// The key has 32 hexadecimal characters in mixed case. The same key is used for the service URL,
// the `token` option and the native address, so all three routes must agree on what a valid key
// is.
TEST(Spike, KeyNativeUrlAndRequest) {
  const std::string key = "ABCdef0123456789abcdef0123456789";
  const auto sent = send("spike://" + key, "the body", "");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  // The key is checked without regard to case and sent as written.
  EXPECT_EQ(r.url(), "https://api.spike.sh/v1/alerts/" + key);
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  // With no title the body fills both fields; the next check shows that a title takes over
  // `message`.
  EXPECT_EQ(r.json(), (json{{"message", "the body"}, {"description", "the body"}}));
  EXPECT_EQ(send("spike://" + key, "b", "T").requests.at(0).json()["message"], "T");
  // Only 200 accepts.
  EXPECT_EQ(send("spike://" + key, "b", "T", tw::NotifyType::Info, {201}).errors().size(), 1u);
  EXPECT_EQ(url_error("spike://short"), "Spike.sh: the Spike.sh integration key is invalid");
  // The host "x" is no valid key, yet the URL is accepted, so `token` must replace the host before
  // the key is checked.
  EXPECT_EQ(url_error("spike://x?token=" + key), "");

  // The native address is matched without regard to the case of the scheme and with a trailing
  // newline tolerated, as when an address is pasted. The match covers the whole text: one extra
  // character after the key gives no result, and so does plain http.
  EXPECT_EQ(tw::services::parse_spike_native_url("HTTPS://api.spike.sh/v1/alerts/" + key + "\n"),
            "spike://" + key);
  EXPECT_EQ(tw::services::parse_spike_native_url("https://api.spike.sh/v1/alerts/" + key + "x"),
            std::nullopt);
  EXPECT_EQ(tw::services::parse_spike_native_url("http://api.spike.sh/v1/alerts/" + key),
            std::nullopt);
}

// The upper-case literal in the third row of the next test is this same key, so the two have to be
// changed together.
constexpr std::string_view kKey1 = "0a1b2c3d-0000-1111-2222-333344445555";
constexpr std::string_view kKey2 = "ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb";

// Each integration key gets its own request. Keys in the path are separated from the other path
// segments, which stay as a prefix of the endpoint: "/a/b/<key>" gives
// "/a/b/api/v2/generic/incoming". The scheme decides between http and https, and a port is kept.
TEST(GoAlert, UrlsKeysAndRequests) {
  struct Case {
    std::string url;
    std::string endpoint;
    std::vector<std::string> keys;
  } cases[] = {
      {fmt::format("goalert://ga.local/{}", kKey1),
       "http://ga.local/api/v2/generic/incoming",
       {std::string(kKey1)}},
      {fmt::format("goalerts://ga.local:8443/alerts/{}", kKey1),
       "https://ga.local:8443/alerts/api/v2/generic/incoming",
       {std::string(kKey1)}},
      // Upper-case keys go out in lower case; `to` and `token` add more.
      {fmt::format("goalert://ga.local/a/b/{}?to={}", "0A1B2C3D-0000-1111-2222-333344445555",
                   kKey2),
       "http://ga.local/a/b/api/v2/generic/incoming",
       {std::string(kKey1), std::string(kKey2)}},
      {fmt::format("goalert://ga.local/?token={},{}", kKey2, kKey1),
       "http://ga.local/api/v2/generic/incoming",
       {std::string(kKey2), std::string(kKey1)}},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, "details", "summary");
    ASSERT_EQ(sent.requests.size(), c.keys.size()) << c.url;
    // Requests must come in the order of the keys: path first, then the query options, and within
    // a list as written. The row with `token` lists the second key before the first to prove that
    // nothing is sorted.
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.url(), c.endpoint) << c.url;
      EXPECT_EQ(r.header("Authorization"), "Bearer " + c.keys[i]) << c.url;
      EXPECT_EQ(r.header("User-Agent"), "Tidewing");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // However many keys there are, the URL is one target and yields one result.
    ASSERT_EQ(sent.results.size(), 1u);
    EXPECT_TRUE(sent.results[0].delivered()) << c.url;
  }
}

// A success closes by default, shown by `action` in the body, and a failure carries no action.
// `action=trigger` suppresses the close even for a success, while "c" is enough to ask for it. The
// dedup value is trimmed, and options prefixed with "+" are collected under `meta` with the case
// of their names kept.
TEST(GoAlert, BodyActionsAndWarnings) {
  using T = tw::NotifyType;
  // The base already holds a valid key, so each row makes exactly one request and differs only by
  // its query and notification.
  const std::string base = fmt::format("goalert://ga.local/{}", kKey1);
  struct Case {
    std::string query;
    T type;
    std::string title, body;
    json expected;
  } cases[] = {
      {"", T::Failure, "Down", "all down", {{"summary", "Down"}, {"details", "all down"}}},
      {"", T::Success, "Up", "b", {{"summary", "Up"}, {"details", "b"}, {"action", "close"}}},
      {"action=trigger", T::Success, "Up", "b", {{"summary", "Up"}, {"details", "b"}}},
      {"action=c", T::Info, "x", "b", {{"summary", "x"}, {"details", "b"}, {"action", "close"}}},
      {"dedup=%20k1%20&+region=eu&+Team=db",
       T::Info,
       "x",
       "b",
       {{"summary", "x"},
        {"details", "b"},
        {"dedup", "k1"},
        {"meta", {{"region", "eu"}, {"Team", "db"}}}}},
      // Without a title the body is the summary.
      {"", T::Info, "", "only body", {{"summary", "only body"}, {"details", "only body"}}},
  };
  for (const auto& c : cases) {
    const auto sent = send(with_query(base, c.query), c.body, c.title, c.type);
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    EXPECT_EQ(sent.requests[0].json(), c.expected) << c.query;
  }

  // One invalid key among the `to` values: one warning, one request.
  const auto mixed = send(fmt::format("goalert://ga.local/?to={},nope", kKey2), "b", "t");
  EXPECT_EQ(mixed.requests.size(), 1u);
  EXPECT_EQ(mixed.warnings,
            (std::vector<std::string>{"GoAlert: ignoring an invalid integration key"}));
  // When no valid key remains, the notification fails with a service error and no request is made.
  const auto none = send("goalert://ga.local/?to=nope", "b", "t");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_EQ(
      none.errors(),
      (std::vector<std::string>{"service error: there are no GoAlert integration keys to notify"}));
  // Every key is tried; one refusal fails the target.
  const auto partly =
      send(fmt::format("goalert://ga.local/{}/{}", kKey1, kKey2), "b", "t", T::Info, {500, 204});
  // The first key is answered with 500 and the second with 204. Two requests prove that the loop
  // over the keys does not stop at the first refusal, and the later success does not hide it.
  EXPECT_EQ(partly.requests.size(), 2u);
  EXPECT_FALSE(partly.results.at(0).delivered());
  EXPECT_EQ(url_error(base + "?action=page"), "GoAlert: the GoAlert action specified is invalid");
}

// The user part is the API key, and the rest is the address to post to. The trailing slash of the
// path is dropped, so "/hooks/in/" is requested as "/hooks/in".
TEST(Flowtriq, RequestAndRefusals) {
  using T = tw::NotifyType;
  const auto sent = send("flowtriqs://Ap1key@ft.local:8443/hooks/in/", "b", "t", T::Failure);
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url(), "https://ft.local:8443/hooks/in");
  EXPECT_EQ(r.header("X-API-Key"), "Ap1key");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_EQ(r.json(), (json{{"title", "t"},
                            {"body", "b"},
                            {"severity", "critical"},
                            {"type", "failure"},
                            {"source", "bellcry"}}));
  // The failure case is covered above, where it maps to "critical"; these are the remaining types,
  // whose severity has the same word as the type.
  for (const auto& [type, severity] : {std::pair{T::Info, "info"}, std::pair{T::Success, "success"},
                                       std::pair{T::Warning, "warning"}})
    EXPECT_EQ(send("flowtriq://k@ft.local/h", "b", "t", type).requests.at(0).json()["severity"],
              severity);
  EXPECT_EQ(send("flowtriq://k@ft.local/h", "b", "t").requests.at(0).url(), "http://ft.local/h");
  // A path made of slashes alone counts as empty and is refused, because the service needs a path
  // to post to.
  EXPECT_EQ(url_error("flowtriq://k@ft.local///"),
            "Flowtriq: a Flowtriq Webhook Path must be specified");
  EXPECT_EQ(url_error("flowtriq://ft.local/h"),
            "Flowtriq: an invalid Flowtriq API Key was specified");
}

// The user part is the routing key, sent in the body, and the host is the API key, sent in the
// Authorization header. A resolve can only reach the earlier trigger if both derive the same
// `dedup_key`, so the two sends below use the same body and compare against one digest.
TEST(PagerDuty, TriggerAndResolveEvents) {
  using T = tw::NotifyType;
  // Map: a success resolves under the digest of the first body line; a later failure with
  // the same first line triggers under the same key.
  const std::string key = sha256_hex("disk full");
  const auto resolved = send("pagerduty://rk@ak?action=map", " disk full \nmore", "", T::Success);
  ASSERT_EQ(resolved.requests.size(), 1u);
  // A resolve carries just these three fields. The exact comparison would fail if the payload,
  // client or images of a trigger were added to it.
  EXPECT_EQ(resolved.requests[0].json(),
            (json{{"routing_key", "rk"}, {"event_action", "resolve"}, {"dedup_key", key}}));
  // `image=no` leaves out the `images` field, so the complete body can be compared below without
  // an image address.
  const auto triggered =
      send("pagerduty://rk@ak?action=map&image=no", " disk full \nmore", "", T::Failure);
  ASSERT_EQ(triggered.requests.size(), 1u);
  const auto& r = triggered.requests[0];
  EXPECT_EQ(r.url(), "https://events.pagerduty.com/v2/enqueue");
  EXPECT_EQ(r.header("Authorization"), "Token token=ak");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  // The key is built from the trimmed first line, but the summary keeps the body as it was given,
  // spaces and second line included.
  EXPECT_EQ(r.json(), (json{{"routing_key", "rk"},
                            {"event_action", "trigger"},
                            {"client", "Tidewing"},
                            {"dedup_key", key},
                            {"payload",
                             {{"summary", " disk full \nmore"},
                              {"severity", "critical"},
                              {"source", "Tidewing"},
                              {"component", "Notification"}}}}));
  // Resolve without a first line digest when dedup is given; trigger without one has no key.
  EXPECT_EQ(send("pagerduty://rk@ak?action=Resolve&dedup=%20d1%20", "b", "").requests.at(0).json(),
            (json{{"routing_key", "rk"}, {"event_action", "resolve"}, {"dedup_key", "d1"}}));
  // The action may be shortened, and the check above shows that its case does not matter.
  EXPECT_EQ(send("pagerduty://rk@ak?action=res", "b", "").requests.at(0).json()["event_action"],
            "resolve");
  // Sets the optional fields in one URL. The path gives source and then component, `click` becomes
  // a link, and "%2Bhost" decodes to "+host", which goes into `custom_details`. `severity=crit` is
  // completed to "critical" and wins over the "info" that the type would give.
  const auto plain = send(
      "pagerduty://rk@ak/src/"
      "comp?severity=crit&group=g&class=c&click=https%3A%2F%2Fx.example%2F&%2Bhost=db1",
      "b", "", T::Info);
  const auto body = plain.requests.at(0).json();
  // Without an action and without `dedup` the event is a trigger with no key, so repeated
  // notifications are not tied together by this service.
  EXPECT_FALSE(body.contains("dedup_key"));
  EXPECT_EQ(body["payload"], (json{{"summary", "b"},
                                   {"severity", "critical"},
                                   {"source", "src"},
                                   {"component", "comp"},
                                   {"group", "g"},
                                   {"class", "c"},
                                   {"custom_details", {{"host", "db1"}}}}));
  EXPECT_EQ(body["links"], (json{{{"href", "https://x.example/"}}}));
  // The image address comes from the same default asset that the service is expected to use, so
  // this check follows the asset if its address pattern changes.
  EXPECT_EQ(body["images"],
            (json{{{"src", tw::asset_image_url(tw::default_asset(), T::Info, 2).value()},
                   {"alt", "info"}}}));
  EXPECT_EQ(send("pagerduty://rk@ak?region=EU", "b", "").requests.at(0).url(),
            "https://events.eu.pagerduty.com/v2/enqueue");
  // A success maps to "info", the same as an info notification; failures map to "critical" above.
  for (const auto& [type, severity] : {std::pair{T::Info, "info"}, std::pair{T::Success, "info"},
                                       std::pair{T::Warning, "warning"}})
    EXPECT_EQ(send("pagerduty://rk@ak", "b", "", type).requests.at(0).json()["payload"]["severity"],
              severity);

  const std::string pd = "Pager Duty: ";
  EXPECT_EQ(url_error("pagerduty://rk@%20"), pd + "an invalid Pager Duty API Key was specified");
  // With no user part the single value is read as the API key, so it is the routing key that is
  // reported as missing.
  EXPECT_EQ(url_error("pagerduty://ak"), pd + "an invalid Pager Duty Routing Key was specified");
  EXPECT_EQ(url_error("pagerduty://rk@ak?severity=x"),
            pd + "the PagerDuty severity specified is invalid");
  EXPECT_EQ(url_error("pagerduty://rk@ak?action=x"),
            pd + "the PagerDuty action specified is invalid");
  EXPECT_EQ(url_error("pagerduty://rk@ak?region=asia"),
            pd + "the PagerDuty region specified is invalid");
}

// The prefixes of extra options choose where they go: "-" into `meta`, ":" into the top level of
// the body and "+" into the request headers. The id is the explicit `tid`, or the digest under
// `map` and `acknowledge`, or a generated one for a plain create.
TEST(PagerTree, EventsAndIncidentIds) {
  using T = tw::NotifyType;
  const std::string base = "pagertree://int_abcdef123";
  // Map: a warning creates, a success with the same title resolves, both under the title's
  // digest.
  const auto created = send(base + "?action=map&tags=a,b%20c&urgency=high&-team=db&:source=cli",
                            "the body", "Disk", T::Warning);
  ASSERT_EQ(created.requests.size(), 1u);
  const auto& r = created.requests[0];
  EXPECT_EQ(r.url(), "https://api.pagertree.com/integration/int_abcdef123");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The tags "a,b%20c" are split at both the comma and the space, giving three tags.
  EXPECT_EQ(r.json(), (json{{"id", sha256_hex("Disk")},
                            {"event_type", "create"},
                            {"title", "Disk"},
                            {"description", "the body"},
                            {"meta", {{"team", "db"}}},
                            {"tags", {"a", "b", "c"}},
                            {"urgency", "high"},
                            {"source", "cli"}}));
  // A resolve sends only the id and the event type, and the id must equal that of the create
  // above. The body differs between the two sends, which shows that the title alone is hashed when
  // there is one.
  EXPECT_EQ(send(base + "?action=map", "b", "Disk", T::Success).requests.at(0).json(),
            (json{{"id", sha256_hex("Disk")}, {"event_type", "resolve"}}));
  // Only exact words count: anything else is the default create; unknown urgencies are dropped.
  for (const std::string query : {"action=CREATE", "action=close", "urgency=urgent"}) {
    const auto body = send(base + "?" + query, "b", "t").requests.at(0).json();
    EXPECT_EQ(body["event_type"], "create") << query;
    EXPECT_FALSE(body.contains("urgency")) << query;
  }
  // Without a title the digest uses the first body line after trimming, so " first \nsecond" gives
  // the digest of "first".
  EXPECT_EQ(send(base + "?action=acknowledge", " first \nsecond", "").requests.at(0).json(),
            (json{{"id", sha256_hex("first")}, {"event_type", "acknowledge"}}));
  EXPECT_EQ(send(base + "?tid=inc-1&action=resolve", "b", "").requests.at(0).json()["id"], "inc-1");
  EXPECT_EQ(send(base + "?%2BX-Test=1", "b", "t").requests.at(0).header("X-Test"), "1");
  EXPECT_EQ(send(base, "b", "").requests.at(0).json()["title"], "Tidewing Notifications");

  // A create retried after a failed attempt sends the id it generated the first time; another
  // delivery generates a new one.
  const auto retried = send(base + "?retry=1", "b", "t", T::Info, {500, 200});
  ASSERT_EQ(retried.requests.size(), 2u);
  const std::string first_id = retried.requests[0].json()["id"];
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. Only
  // the length is checked.
  EXPECT_EQ(first_id.size(), 36u);
  EXPECT_EQ(retried.requests[1].json()["id"], first_id);
  EXPECT_TRUE(retried.results.at(0).delivered());
  // Both notifications go through one added target, which rules out an id generated when the URL
  // is added and then kept.
  tw::test::NotifyHarness twice;
  twice.add(base);
  twice.run_text("b", "t");
  twice.run_text("b", "t");
  ASSERT_EQ(twice.platform->requests.size(), 2u);
  EXPECT_NE(twice.platform->requests[0].json()["id"], twice.platform->requests[1].json()["id"]);

  EXPECT_EQ(url_error("pagertree://int_abc"),
            "PagerTree: an invalid PagerTree Integration ID was specified");
  // A blank `thirdparty` does not make the URL invalid, and `id` replaces the host before the
  // integration id is checked.
  EXPECT_EQ(url_error(base + "?thirdparty=%20"), "");
  EXPECT_EQ(url_error("pagertree://x?id=int_abcdef123"), "");
}

// The first character of a target gives its kind: "#" (written %23) a team, "*" a schedule, "^" an
// escalation and "@" a user by name; a bare UUID is a user by id. The lone "@" in the path names
// nobody and is dropped, so six path entries give five responders.
TEST(Jira, NewAlertsBodyTargetsAndBatches) {
  // Words, the P form and plain digits all lead to the same scale, and an unknown word falls back
  // to 3, the middle.
  for (const auto& [word, priority] : {std::pair{"High", 4}, std::pair{"P2", 2}, std::pair{"x", 3},
                                       std::pair{"low", 1}, std::pair{"5", 5}})
    EXPECT_EQ(tw::services::jira_priority(word), priority) << word;
  const auto one = send(
      "jira://k3y/%23ops/@/*sched/^esc/@bob/9a8b7c6d-1234-4abc-8def-0123456789ab"
      "?action=new&priority=High&tags=a,b&entity=db1&+region=eu&+type=custom&batch=yes",
      "the body", std::string(200, 'x'));
  ASSERT_EQ(one.requests.size(), 1u);
  const auto& r = one.requests[0];
  EXPECT_EQ(r.url(), "https://api.atlassian.com/jsm/ops/integration/v2/alerts");
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.header("Authorization"), "GenieKey k3y");
  EXPECT_EQ(r.header("Accepts"), "application/json");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  // The title of 200 characters is cut to 127 plus "...", 130 in all. The option "+type=custom"
  // replaces the `type` detail that would otherwise hold the notification type, as the check on
  // "info" below shows. With `batch=yes` all responders share this one alert.
  EXPECT_EQ(r.json(),
            (json{{"source", "Tidewing Notifications"},
                  {"message", std::string(127, 'x') + "..."},
                  {"description", "the body"},
                  {"details", {{"region", "eu"}, {"type", "custom"}}},
                  {"priority", "P4"},
                  {"tags", {"a", "b"}},
                  {"entity", "db1"},
                  {"responders",
                   {{{"type", "team"}, {"name", "ops"}},
                    {{"type", "schedule"}, {"name", "sched"}},
                    {{"type", "escalation"}, {"name", "esc"}},
                    {{"type", "user"}, {"username", "bob"}},
                    {{"type", "user"}, {"id", "9a8b7c6d-1234-4abc-8def-0123456789ab"}}}}}));
  // Without batching every responder has its own alert; without targets there are none.
  const auto five = send("jira://k3y/%23a/%23b/%23c/%23d?to=%23e&action=new", "b", "t");
  ASSERT_EQ(five.requests.size(), 5u);
  // The target from `to` comes after those in the path, so it is the fifth request.
  EXPECT_EQ(five.requests[4].json()["responders"], (json{{{"type", "team"}, {"name", "e"}}}));
  EXPECT_EQ(five.requests[0].json()["details"], (json{{"type", "info"}}));
  EXPECT_FALSE(
      send("jira://k3y?action=new", "b", "t").requests.at(0).json().contains("responders"));
  // The default mapping creates for warnings and failures.
  EXPECT_TRUE(send("jira://k3y", "b", "t", tw::NotifyType::Warning)
                  .requests.at(0)
                  .json()
                  .contains("message"));

  // These are refused when the URL is added. In ":s=x" the key is accepted as a short form and the
  // value is at fault; in ":q=close" the value is fine and the key is not.
  EXPECT_EQ(url_error("jira://k3y?action=z"), "Jira: the Jira action specified (z) is invalid");
  EXPECT_EQ(url_error("jira://k3y?:s=x"), "Jira: the Jira mapping value specified (x) is invalid");
  EXPECT_EQ(url_error("jira://k3y?:q=close"),
            "Jira: the Jira mapping key specified (q) is invalid");
  EXPECT_EQ(url_error("jira://k3y?region=asia"), "Jira: the Jira region specified is invalid");
  EXPECT_EQ(url_error("jira://%20"), "Jira: an invalid Jira API Key was specified");
}

// Creating an alert succeeds only with status 202 and a `requestId` in the reply. The 201 row has
// a usable id but the wrong status, and the empty 202 has no id to store for later actions; both
// must fail.
TEST(Jira, RepliesAndTheStoredAlertList) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" when it delivers
  } cases[] = {
      {202, R"({"requestId":"abc"})", ""},
      {201, R"({"requestId":"abc"})", "HTTP 201"},
      {202, "", "service error: Jira returned no requestId"},
      {500, "[1]", "service error: unexpected Jira response"},
  };
  for (const auto& c : cases) {
    // A new harness for each row keeps the queued replies and the results of one row out of the
    // next.
    tw::test::NotifyHarness h;
    h.platform->respond(c.status, c.body);
    h.add("jira://k3y?action=new");
    const auto results = h.run_text("b", "t");
    ASSERT_EQ(results.size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(results[0].delivered()) << c.body;
      continue;
    }
    ASSERT_FALSE(results[0].delivered()) << c.body;
    ASSERT_FALSE(results[0].last_outcomes.empty());
    // The error is searched for as a part of the displayed text, since the display may hold more
    // than the piece each row cares about.
    EXPECT_NE(results[0].last_outcomes.back().error->display().find(c.error), std::string::npos)
        << results[0].last_outcomes.back().error->display();
  }
}

// The runs form a sequence and cannot be reordered: each relies on the list of alert ids that the
// runs before it left. With the default mapping a warning or failure creates, info adds a note and
// success closes.
TEST(Jira, LaterActionsReachTheStoredAlerts) {
  using T = tw::NotifyType;
  tw::test::NotifyHarness h;
  h.add("jira://k3y?entity=db1");
  // Clears the recorded requests first, so the counts and indexes below concern only the latest
  // run, then queues the given replies. An empty list means the requests of that run get the
  // platform's default answer.
  const auto run = [&](T type, std::vector<std::pair<int, std::string>> answers) {
    h.platform->requests.clear();
    for (auto& [status, body] : answers) h.platform->respond(status, body);
    tw::Notification n = tw::test::text_notification("b", "t");
    n.notify_type = type;
    return h.run(n);
  };
  // Nothing stored yet: a close sends nothing and succeeds.
  EXPECT_TRUE(run(T::Success, {}).at(0).delivered());
  EXPECT_TRUE(h.platform->requests.empty());
  EXPECT_EQ(h.sink->messages(tw::log::Level::Info).back(),
            "No Jira notification sent due to (nothing to close) condition");
  // A failure creates; a note, an acknowledge and a close act on the stored id.
  EXPECT_TRUE(run(T::Failure, {{202, R"({"requestId":"r1"})"}}).at(0).delivered());
  EXPECT_TRUE(run(T::Info, {}).at(0).delivered());
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(h.platform->requests[0].url(),
            "https://api.atlassian.com/jsm/ops/integration/v2/alerts/r1/notes?identifierType=id");
  EXPECT_EQ(h.platform->requests[0].json(),
            (json{{"source", "Tidewing Notifications"}, {"note", "b"}}));
  // Every create failing leaves the stored list as it was.
  EXPECT_FALSE(run(T::Warning, {{500, "{}"}}).at(0).delivered());
  // The close goes to r1, the id stored before the failed create. Had that failure emptied or
  // replaced the list, no request or a different address would show up here.
  EXPECT_TRUE(run(T::Success, {}).at(0).delivered());
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(h.platform->requests[0].url(),
            "https://api.atlassian.com/jsm/ops/integration/v2/alerts/r1/close?identifierType=id");
  EXPECT_EQ(h.platform->requests[0].method(), tw::HttpMethod::Post);

  // Info notifications delete here; a failed delete keeps the list, the next one forgets it.
  tw::test::NotifyHarness d;
  // ":info=delete" changes the mapping for info notifications alone; the failure below still
  // creates an alert.
  d.add("jira://k3y?entity=db2&:info=delete");
  const auto notify = [&](T type) {
    tw::Notification n = tw::test::text_notification("b", "t");
    n.notify_type = type;
    return d.run(n).at(0).delivered();
  };
  d.platform->respond(202, R"({"requestId":"r2"})");
  EXPECT_TRUE(notify(T::Failure));
  d.platform->requests.clear();
  // Only the first delete is answered with 500. The second has no queued reply and succeeds, and
  // both are counted because the requests are not cleared between them.
  d.platform->respond(500, "{}");
  EXPECT_FALSE(notify(T::Info));
  EXPECT_TRUE(notify(T::Info));
  ASSERT_EQ(d.platform->requests.size(), 2u);
  EXPECT_EQ(d.platform->requests[1].method(), tw::HttpMethod::Delete);
  EXPECT_EQ(d.platform->requests[1].url(),
            "https://api.atlassian.com/jsm/ops/integration/v2/alerts/r2?identifierType=id");
  d.platform->requests.clear();
  // The successful delete has emptied the list, so another one has nothing to act on and succeeds
  // without a request. If the id had been kept, r2 would be deleted again.
  EXPECT_TRUE(notify(T::Info));
  EXPECT_TRUE(d.platform->requests.empty());
}

// Two teams without batching mean two alerts in one delivery. A retry that started over would open
// a second alert for the team that had already been served.
TEST(Jira, ARetrySendsOnlyTheBatchThatFailed) {
  using T = tw::NotifyType;
  tw::test::NotifyHarness h;
  h.add("jira://k3y/%23a/%23b?entity=db3&retry=1");
  const auto notify = [&](T type) {
    tw::Notification n = tw::test::text_notification("b", "t");
    n.notify_type = type;
    return h.run(n).at(0).delivered();
  };
  // The replies are consumed in this order: team a is accepted as x1, team b fails, and the retry
  // for team b is accepted as x2. That makes three requests; repeating the whole delivery would
  // make four.
  h.platform->respond(202, R"({"requestId":"x1"})");
  h.platform->respond(500, "{}");
  h.platform->respond(202, R"({"requestId":"x2"})");
  EXPECT_TRUE(notify(T::Failure));
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[2].json()["responders"],
            (json{{{"type", "team"}, {"name", "b"}}}));
  // The stored list holds both alerts: a success closes both.
  h.platform->requests.clear();
  // Ids gathered in different attempts must end up in the same list, in the order in which the
  // alerts were accepted.
  EXPECT_TRUE(notify(T::Success));
  ASSERT_EQ(h.platform->requests.size(), 2u);
  EXPECT_NE(h.platform->requests[0].url().find("/x1/close"), std::string::npos);
  EXPECT_NE(h.platform->requests[1].url().find("/x2/close"), std::string::npos);
}

// Over the real client: a PagerTree header extra with a line break is refused before anything
// is written, while the same service without it reaches the sink.
TEST(PagerTree, HeaderExtrasGoThroughTheRequestWriter) {
  tw::test::ForwardingHarness h;
  NEED_HTTPS_SINK(h.sink);
  // "%2B" decodes to the "+" that marks a header option, and "%0D%0A" to a carriage return and
  // line feed inside its value. Written out as they are, these would end the header line early.
  h.add("pagertree://int_abcdef123?%2BX-A=a%0D%0Ab");
  const auto refused = h.run_text("b", "t");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].delivered());
  ASSERT_FALSE(refused[0].last_outcomes.empty());
  ASSERT_TRUE(refused[0].last_outcomes.back().error);
  EXPECT_NE(refused[0].last_outcomes.back().error->display().find(
                "bad request: invalid value for header X-A"),
            std::string::npos)
      << refused[0].last_outcomes.back().error->display();
  // The error alone would not show when the refusal happened; the empty log shows that no request
  // reached the sink.
  EXPECT_TRUE(h.sink.log_lines().empty());

  // The same URL with a plain value must arrive, which shows that the empty log above is due to
  // the line break and not to a sink that cannot be reached.
  tw::test::ForwardingHarness ok;
  NEED_HTTPS_SINK(ok.sink);
  ok.add("pagertree://int_abcdef123?%2BX-A=a");
  const auto results = ok.run_text("b", "t");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  EXPECT_EQ(ok.sink.log_lines().size(), 1u);
}

// By default the type selects the message type. `action` fixes it for all types, as in the success
// sent as ACKNOWLEDGEMENT, while a ":" option remaps a type. Both take short forms such as "r" or
// "crit". The entity id defaults to "Tidewing/" plus the routing key; a path or `entity_id`
// replaces it, with surrounding spaces and trailing slashes removed.
TEST(Splunk, MessageTypesEntityAndRequest) {
  using T = tw::NotifyType;
  struct Case {
    std::string url;
    T type;
    std::string message_type, entity_id;
  } cases[] = {
      {"splunk://r1@k1", T::Info, "INFO", "Tidewing/r1"},
      {"splunk://r1@k1", T::Success, "RECOVERY", "Tidewing/r1"},
      {"splunk://r1@k1", T::Warning, "WARNING", "Tidewing/r1"},
      {"splunk://r1@k1", T::Failure, "CRITICAL", "Tidewing/r1"},
      {"splunk://r1@k1?action=ack", T::Success, "ACKNOWLEDGEMENT", "Tidewing/r1"},
      {"splunk://r1@k1?action=r", T::Failure, "RECOVERY", "Tidewing/r1"},
      {"splunk://r1@k1?action=res", T::Failure, "RECOVERY", "Tidewing/r1"},
      {"splunk://r1@k1?action=c", T::Info, "CRITICAL", "Tidewing/r1"},
      {"splunk://r1@k1?:s=crit", T::Success, "CRITICAL", "Tidewing/r1"},
      {"splunk://r1@k1?:=warn", T::Info, "WARNING", "Tidewing/r1"},
      {"splunk://r1@k1/a/b/", T::Info, "INFO", "a/b"},
      {"victorops://x@k1?route=r2&entity_id=%20e1%2F", T::Info, "INFO", "e1"},
  };
  // The rows check only the two fields that vary; the complete body is compared once below.
  for (const auto& c : cases) {
    const auto sent = send(c.url, "state", "", c.type);
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    const auto body = sent.requests[0].json();
    EXPECT_EQ(body["message_type"], c.message_type) << c.url;
    EXPECT_EQ(body["entity_id"], c.entity_id) << c.url;
  }
  const auto sent = send("splunk://r1@k1", "the state", "Disk");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  // The order is reversed between the two forms: the service URL has routing key "@" API key,
  // while the request address ends with the API key followed by the routing key.
  EXPECT_EQ(r.url(), "https://alert.victorops.com/integrations/generic/20131114/alert/k1/r1");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_EQ(r.json(), (json{{"entity_display_name", "Disk"},
                            {"entity_id", "Tidewing/r1"},
                            {"message_type", "INFO"},
                            {"monitoring_tool", "Tidewing"},
                            {"state_message", "the state"}}));
  EXPECT_EQ(send("splunk://r1@k1", "s", "").requests.at(0).json()["entity_display_name"],
            "Tidewing Notifications");

  const std::string_view splunk = "Splunk On-Call: ";
  // "%2A" decodes to "*", which is not allowed in the API key.
  EXPECT_EQ(url_error("splunk://r1@k%2A1"),
            std::string(splunk) + "the Splunk API Key specified is invalid");
  // A single value is read as the API key, so the missing routing key is what gets reported.
  EXPECT_EQ(url_error("splunk://k1"),
            std::string(splunk) + "the Splunk Routing Key specified is invalid");
  EXPECT_EQ(url_error("splunk://r1@k1?action=Info"),
            std::string(splunk) + "the Splunk action specified is invalid");  // case matters
  EXPECT_EQ(url_error("splunk://r1@k1?:x=info"),
            std::string(splunk) + "the Splunk mapping key specified is invalid");
  EXPECT_EQ(url_error("splunk://r1@k1?:info=loud"),
            std::string(splunk) + "the Splunk mapping value specified is invalid");

  using tw::services::parse_splunk_native_url;
  // Turns the web address back into a service URL, swapping the two keys and keeping a further
  // path segment as the entity.
  EXPECT_EQ(parse_splunk_native_url(
                "https://alert.victorops.com/integrations/generic/20131114/alert/K/R/E"),
            "splunk://R@K/E");
  // The scheme may be in upper case, a trailing newline is dropped and the query is carried over,
  // so options survive the conversion. The number before "alert" may differ from the one used for
  // sending, but it must be made of digits: "x" in that place gives no result.
  EXPECT_EQ(parse_splunk_native_url(
                "HTTP://alert.victorops.com/integrations/generic/1/alert/K_1/R/?action=ack\n"),
            "splunk://R@K_1/?action=ack");
  EXPECT_EQ(parse_splunk_native_url("https://alert.victorops.com/integrations/generic/x/alert/K/R"),
            std::nullopt);
}

}  // namespace

}  // namespace alert_test
