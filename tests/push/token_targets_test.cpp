// The token push kinds that address channels, topics, devices or users: which requests a URL
// makes (one per item, labelled, in byte order), what each carries, the URL forms they refuse
// with their exact texts, and the reply checks with their service-error texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "core/asset.hpp"
#include "tools.hpp"

namespace token_targets_test {

namespace tw = tidewing;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// Changes only the type of a plain text notification, so tests can check how a service maps the
// type while the texts stay fixed.
tw::Notification typed(tw::NotifyType type, std::string body = "the body",
                       std::string title = "the title") {
  auto n = tw::test::text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  return n;
}

// The query pairs of a request URL, parsed by Python's parse_qsl.
Form query_of(const std::string& url) {
  // The check for a missing "?" matters: npos + 1 wraps to 0, and substr would then return the
  // whole URL as if it were a query.
  const auto q = url.find('?');
  return push_test::python_form(q == std::string::npos ? std::string() : url.substr(q + 1));
}

// Sends one notification to a platform told to give this status and answer, and returns the error
// texts. An empty list means that the reply was accepted.
std::vector<std::string> errors_for_reply(const std::string& url, std::uint16_t status,
                                          const std::string& answer) {
  return push_test::send(url, tw::test::text_notification("b"),
                         [&](tw::test::RecordingPlatform& p) { p.respond(status, answer); })
      .errors();
}

TEST(Signalgrid, ChannelsTypesAndKey) {
  // The client_key parameter wins over the host. Channel b is named twice but gets one request, so
  // three path items make two requests, a before b.
  const auto sent = push_test::send("signalgrid://hostkey/b/a/b?client_key=querykey",
                                    typed(tw::NotifyType::Warning, "B", ""));
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(sent.labels(), (std::vector<std::string>{"a", "b"}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent.requests[i].url(), "https://api.signalgrid.co/v1/push");
    EXPECT_EQ(sent.requests[i].header("User-Agent"), "Tidewing");
    // The form is a list of pairs, so field order counts as well as content. The empty title is
    // still sent as an empty field.
    EXPECT_EQ(push_test::python_form(sent.requests[i].body()), (Form{{"client_key", "querykey"},
                                                                     {"channel", i ? "b" : "a"},
                                                                     {"title", ""},
                                                                     {"body", "B"},
                                                                     {"type", "WARN"},
                                                                     {"critical", "false"}}));
  }
  // The type field follows the notification type, while critical comes from the URL alone.
  const auto critical =
      push_test::send("signalgrid://k/c?critical=yes", typed(tw::NotifyType::Failure));
  // Positions 4 and 5 rely on the field order checked above; a field added before them would shift
  // both.
  const Form form = push_test::python_form(critical.requests.at(0).body());
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"type", "CRIT"}));
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"critical", "true"}));
  // A blank key is refused when the URL is read, but missing channels are reported only on
  // sending.
  EXPECT_EQ(push_test::url_error("signalgrid://%20/c"),
            "Signalgrid: an invalid Signalgrid Client Key was specified");
  EXPECT_EQ(
      push_test::send_text("signalgrid://k").errors(),
      (std::vector<std::string>{"service error: there are no Signalgrid channels to notify"}));
}

TEST(Pushy, TargetsLabelsAndBody) {
  // The harness is used directly because warnings logged while adding the URL must be checked as
  // well as the requests.
  tw::test::NotifyHarness h;
  // A plain name counts as a topic, and "#" is written as %23 because a bare one would begin the
  // URL fragment. The two names with a dash are dropped, with one warning each. The key parameter
  // replaces the host.
  h.add("pushy://hostkey/news/%23alerts/@abc123/bad-one/worse-one?key=qk&badge=3&sound=ding");
  EXPECT_EQ(h.warnings_logged(),
            (std::vector<std::string>(2, "Pushy: dropped invalid topic/device specified")));
  const auto results = h.run(tw::test::text_notification("the body"));
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> labels;
  for (const auto& outcome : results[0].last_outcomes) labels.push_back(outcome.label.value_or(""));
  // Labels carry the marker, also for "news", which was written without one. "#" sorts before "@",
  // so topics come before devices.
  EXPECT_EQ(labels, (std::vector<std::string>{"#alerts", "#news", "@abc123"}));
  const auto& sent = *h.platform;
  ASSERT_EQ(sent.requests.size(), 3u);
  // The address sent for each label above, in the same order and without its marker.
  const std::string targets[] = {"alerts", "news", "abc123"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.url(), "https://api.pushy.me/push?api_key=qk");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.json(),
              (json{{"to", targets[i]},
                    {"data", {{"message", "the body"}}},
                    {"notification", {{"body", "the body"}, {"sound", "ding"}, {"badge", 3}}}}));
  }
  // A negative or unreadable badge is left out and the notification is still sent.
  for (const char* badge : {"-1", "x"})
    EXPECT_FALSE(push_test::send_text("pushy://k/abc?badge=" + std::string(badge))
                     .requests.at(0)
                     .json()["notification"]
                     .contains("badge"));
  EXPECT_EQ(push_test::send_text("pushy://k/abc", "b", "t")
                .requests.at(0)
                .json()["notification"]["title"],
            "t");
  EXPECT_EQ(push_test::url_error("pushy://%20/abc"),
            "Pushy: an invalid Pushy Secret API Key was specified");
  // Dropping the only target does not make the URL invalid; the error comes when there is nobody
  // left to send to.
  EXPECT_EQ(push_test::send_text("pushy://k/bad-one").errors(),
            (std::vector<std::string>{"service error: there are no Pushy targets to notify"}));
}

TEST(Pushy, ReplyCheck) {
  // Status 200 is not enough: the answer must be JSON with success set to true. A false value, a
  // missing field and unreadable text each count as a failure.
  EXPECT_TRUE(errors_for_reply("pushy://k/abc", 200, R"({"success":true})").empty());
  for (const char* answer : {R"({"success":false})", "not json", "{}"})
    EXPECT_EQ(errors_for_reply("pushy://k/abc", 200, answer).size(), 1u) << answer;
  // On an HTTP error the service's own explanation must reach the caller, so the text is searched
  // for it instead of being compared whole.
  const auto failed = errors_for_reply("pushy://k/abc", 400, R"({"error":"bad key"})");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("bad key"), std::string::npos) << failed[0];
}

// "WPUSH" plus 27 characters makes 32. The refusal below has 26 after the prefix, and the last
// case shows that the prefix may be in lower case.
const std::string kWpushKey = "WPUSH" + std::string(27, 'k');

TEST(WPush, ChannelsTopicsAndGroups) {
  // Channel names are put in lower case, sorted and freed of duplicates: "[mail] app;mail", once
  // decoded, is split at brackets, space and semicolon and becomes "app,mail". In the last row
  // topic=a joins the path /b/a, and the repeated a makes no third request.
  struct Case {
    std::string query;
    std::string channel;
    std::vector<std::string> topics;  // empty: one request without a topic
  } cases[] = {
      {"", "wechat", {}},
      {"?channel=sms,WeChat", "sms,wechat", {}},
      {"?channel=%5Bmail%5D%20app;mail", "app,mail", {}},
      {"?topic=a", "wechat", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const std::string url = "wpush://" + kWpushKey + (c.topics.empty() ? "" : "/b/a") + c.query;
    // With an empty title the body is used for both title and content, as the expected JSON shows.
    const auto sent = push_test::send_text(url, "the body", "");
    const std::size_t count = c.topics.empty() ? 1 : c.topics.size();
    ASSERT_EQ(sent.requests.size(), count) << url;
    // A request without a topic has no label, so the empty topic list is also the expected label
    // list.
    EXPECT_EQ(sent.labels(), c.topics) << url;
    // A set drops repeats, so a key shared by two requests would leave fewer entries than
    // requests.
    std::set<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.url(), "https://api.wpush.cn/api/v1/send");
      EXPECT_EQ(r.header("X-API-Key"), kWpushKey);
      keys.insert(r.header("X-Idempotency-Key").value_or(""));
      json expected = {{"apikey", kWpushKey},
                       {"title", "the body"},
                       {"content", "the body"},
                       {"channel", c.channel}};
      if (!c.topics.empty()) expected["topic_code"] = c.topics[i];
      EXPECT_EQ(r.json(), expected) << url;
    }
    EXPECT_EQ(keys.size(), count) << "one fresh idempotency key per request";
  }
  const auto grouped =
      push_test::send_text("wpush://" + kWpushKey + "?option=g1&url=https%3A%2F%2Fx.test");
  EXPECT_EQ(grouped.requests.at(0).json()["option"], "g1");
  EXPECT_EQ(grouped.requests.at(0).json()["url"], "https://x.test");
  // A group of blanks counts as not given, so no option field is sent.
  EXPECT_FALSE(push_test::send_text("wpush://" + kWpushKey + "?group=%20%20")
                   .requests.at(0)
                   .json()
                   .contains("option"));
  EXPECT_EQ(push_test::url_error("wpush://" + kWpushKey + "?channel=fax"),
            "WPUSH: the WPUSH channel (fax) is not valid");
  // A group and topics exclude each other, and the conflict is found when the URL is read.
  EXPECT_EQ(push_test::url_error("wpush://" + kWpushKey + "/t1?group=g"),
            "WPUSH: the WPUSH option/group cannot be combined with topic targets");
  EXPECT_EQ(push_test::url_error("wpush://WPUSH" + std::string(26, 'k')),
            "WPUSH: the WPUSH API Key is invalid");
  // An empty text from url_error means that the URL was accepted.
  EXPECT_EQ(push_test::url_error("wpush://wpush" + std::string(27, 'K')), "");
}

TEST(WPush, NativeUrlAndReplies) {
  // In the web address form the key and topic come from the query. Without an apikey the address
  // is not accepted as a service, as the check further down shows.
  const auto native = tw::parse_service_url(
      "https://api.wpush.cn/api/v1/send?apikey=" + kWpushKey + "&topic=t", {});
  ASSERT_TRUE(native);
  EXPECT_NE(native->service->debug().find("topics: [\"t\"]"), std::string::npos)
      << native->service->debug();
  EXPECT_FALSE(tw::parse_service_url("https://api.wpush.cn/api/v1/send?topic=t", {}));
  const std::string url = "wpush://" + kWpushKey;
  // The code must be a number equal to zero, so 0.0 passes but the string "0" fails and is shown
  // in quotes. A message that is not text is printed as JSON. A missing code, or an answer that is
  // not JSON, is reported as None with "Unknown error".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":0})", ""},
      {R"({"code":0.0})", ""},
      {R"({"code":1,"message":"quota"})", "service error: WPUSH code=1: quota"},
      {R"({"code":"0","message":{"n":1}})", R"(service error: WPUSH code="0": {"n":1})"},
      {R"({})", "service error: WPUSH code=None: Unknown error"},
      {R"(not json)", "service error: WPUSH code=None: Unknown error"},
  };
  for (const auto& [answer, error] : cases)
    EXPECT_EQ(errors_for_reply(url, 200, answer),
              error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error})
        << answer;
  // A good code does not rescue a failed HTTP status.
  EXPECT_EQ(errors_for_reply(url, 500, R"({"code":0})").size(), 1u);
}

const std::string kJoinKey(32, 'j');

TEST(Join, TargetsPriorityAndIcon) {
  // With no target the whole group.all is addressed. A word such as tablet2 maps to its device
  // group, and three words in the second row end as two groups. A 32-character item is a device id
  // and other names go into deviceNames. %3B is a semicolon, which separates items. Capitals sort
  // first, so "Car" comes before the id and "kitchen". Priority 7 falls back to 0.
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> targets;  // parameter and value, in order
    std::string priority;
  } cases[] = {
      {"join://" + kJoinKey, {{"deviceId", "group.all"}}, "0"},
      {"join://" + kJoinKey + "@PC/tablet2/pcroom?priority=High",
       {{"deviceId", "group.pc"}, {"deviceId", "group.tablet"}},
       "1"},
      {"join://" + kJoinKey + "/" + std::string(32, 'd') + "?to=kitchen%3BCar&priority=-1",
       {{"deviceNames", "Car"}, {"deviceId", std::string(32, 'd')}, {"deviceNames", "kitchen"}},
       "-1"},
      {"join://" + kJoinKey + "/group.Phone?priority=7", {{"deviceId", "group.phone"}}, "0"},
  };
  for (const auto& c : cases) {
    const auto sent = push_test::send_text(c.url, "the body", "the title");
    ASSERT_EQ(sent.requests.size(), c.targets.size()) << c.url;
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.url().substr(0, r.url().find('?')),
                "https://joinjoaomgcd.appspot.com/_ah/api/messaging/v1/sendPush");
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_TRUE(r.body().empty());
      // The target's parameter name changes with its kind, so the whole pair is taken from the
      // row. Its place between text and icon is part of the comparison.
      EXPECT_EQ(query_of(r.url()),
                (Form{{"apikey", kJoinKey},
                      {"priority", c.priority},
                      {"title", "the title"},
                      {"text", "the body"},
                      c.targets[i],
                      {"icon",
                       tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 1).value()}}))
          << c.url;
    }
  }
  // With image=no the icon pair is absent, which leaves the target as the last field.
  const Form no_icon =
      query_of(push_test::send_text("join://" + kJoinKey + "?image=no").requests.at(0).url());
  EXPECT_EQ(no_icon.back().first, "deviceId");
  EXPECT_EQ(push_test::url_error("join://" + std::string(31, 'j')),
            "Join: an invalid Join API Key was specified");
}

const std::string kTrigvKey = "trgv_abcd1234_" + std::string(32, 'z');

TEST(Trigv, ChannelsServerAndUrgency) {
  struct Case {
    std::string url;
    tw::NotifyType type;
    std::string events_url;
    std::vector<std::string> channels;
    std::string urgency;
  } cases[] = {
      {"trigv://" + kTrigvKey,
       tw::NotifyType::Info,
       "https://trigv.com/api/v1/events",
       {"general"},
       "standard"},
      {"trigv://" + kTrigvKey + "@127.0.0.1/ops/alpha?to=ops",
       tw::NotifyType::Info,
       "http://127.0.0.1/api/v1/events",
       {"alpha", "ops"},
       "standard"},
      {"trigvs://" + kTrigvKey + "@127.0.0.1:8443/c?priority=1",
       tw::NotifyType::Info,
       "https://127.0.0.1:8443/api/v1/events",
       {"c"},
       "time_sensitive"},
      {"trigv://" + kTrigvKey + "/c?priority=0",
       tw::NotifyType::Failure,
       "https://trigv.com/api/v1/events",
       {"c"},
       "time_sensitive"},
      {"trigv://" + kTrigvKey + "/c?priority=0",
       tw::NotifyType::Warning,
       "https://trigv.com/api/v1/events",
       {"c"},
       "standard"},
      {"trigv://" + kTrigvKey + "/c?urgency=Time_Sensitive&priority=x",
       tw::NotifyType::Info,
       "https://trigv.com/api/v1/events",
       {"c"},
       "time_sensitive"},
  };
  // Indexed by the numeric value of NotifyType, so the order must follow that enum: Info is 0,
  // Warning 2 and Failure 3, which is called "error" here. Reordering the enum would break the
  // lookup.
  const char* levels[] = {"info", "success", "warning", "error"};
  for (const auto& c : cases) {
    const auto sent = push_test::send(c.url, typed(c.type));
    ASSERT_EQ(sent.requests.size(), c.channels.size()) << c.url;
    EXPECT_EQ(sent.labels(), c.channels);
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.url(), c.events_url);
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kTrigvKey);
      EXPECT_EQ(r.header("Accept"), "application/json");
      EXPECT_EQ(r.json(), (json{{"channel", c.channels[i]},
                                {"title", "the title"},
                                {"description", "the body"},
                                {"level", levels[static_cast<int>(c.type)]},
                                {"delivery_urgency", c.urgency}}))
          << c.url;
    }
  }
  const auto extras =
      push_test::send_text("trigv://" + kTrigvKey + "?url=u1&image_url=i1&event_type=e1", "b", "");
  // Printing the errors shows why nothing was sent if the count is wrong.
  ASSERT_EQ(extras.requests.size(), 1u) << testing::PrintToString(extras.errors());
  EXPECT_EQ(extras.requests.at(0).json(), (json{{"channel", "general"},
                                                {"title", "Tidewing Notifications"},
                                                {"description", "b"},
                                                {"level", "info"},
                                                {"delivery_urgency", "standard"},
                                                {"url", "u1"},
                                                {"image_url", "i1"},
                                                {"event_type", "e1"}}));
  // With the application description emptied, the fallback title changes from "Tidewing
  // Notifications" to "Tidewing Alert".
  tw::test::NotifyHarness h;
  h.notifier.asset.app_desc.clear();
  h.add("trigv://" + kTrigvKey);
  const auto plain = h.run(tw::test::text_notification("b"));
  ASSERT_EQ(h.platform->requests.size(), 1u) << plain.at(0).last_outcomes.size();
  EXPECT_EQ(h.platform->requests.at(0).json()["title"], "Tidewing Alert");
  EXPECT_EQ(h.platform->requests.at(0).json()["description"], "b");
  // The channel limit is tested from both sides: 121 characters are refused as a slug, while 120
  // pass that check and the URL then fails on its urgency instead. A slug may not begin with a
  // dash.
  const std::pair<std::string, std::string> refused[] = {
      {"trigv://trgv_short", "Trigv: an invalid Trigv API Key was specified"},
      {"trigv://" + kTrigvKey + "/" + std::string(121, 'c'),
       "Trigv: an invalid Trigv channel slug was specified"},
      {"trigv://" + kTrigvKey + "/-c", "Trigv: an invalid Trigv channel slug was specified"},
      {"trigv://" + kTrigvKey + "/" + std::string(120, 'c') + "?urgency=soon",
       "Trigv: an invalid Trigv urgency was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(WxPusher, TargetsAndBody) {
  tw::test::NotifyHarness h;
  // Because token= supplies the token, the host uid_abc becomes a user. Numbers are topics and
  // UID_ names are users in either case. Three items are dropped: 0, the 22-digit number, which is
  // too large for a 64-bit integer, and x1.
  h.add("wxpusher://uid_abc/123/0/" + std::string(22, '7') + "/UID_x/x1?token=AT_tok&to=45");
  EXPECT_EQ(h.warnings_logged(),
            (std::vector<std::string>(3, "WxPusher: dropped invalid user/topic specified")));
  const auto results = h.run(tw::test::text_notification("the body", "the title"));
  ASSERT_EQ(h.platform->requests.size(), 1u);
  // One request carries all users and topics, so its outcome has no label of its own.
  EXPECT_FALSE(results.at(0).last_outcomes.at(0).label);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.url(), "https://wxpusher.zjiecode.com/api/send/message");
  EXPECT_EQ(r.header("Accept"), "application/json");
  // Topic ids are sent as numbers, with 123 before 45, so they are not in numeric order. The url
  // field is present with a null value, which differs from leaving it out.
  EXPECT_EQ(r.json(), (json{{"appToken", "AT_tok"},
                            {"content", "the body"},
                            {"summary", "the title"},
                            {"contentType", 1},
                            {"topicIds", {123, 45}},
                            {"uids", {"UID_x", "uid_abc"}},
                            {"url", nullptr}}));
  EXPECT_EQ(push_test::url_error("wxpusher://BT_tok/UID_a"),
            "WxPusher: an invalid WxPusher App Token was specified");
  // Topic 0 is dropped, which leaves no target; the URL itself is valid, so the error appears on
  // sending.
  EXPECT_EQ(push_test::send_text("wxpusher://AT_tok/0").errors(),
            (std::vector<std::string>{
                "service error: WxPusher: there are no valid users or topics to notify"}));
}

TEST(WxPusher, ReplyCheck) {
  const std::string url = "wxpusher://AT_tok/UID_a";
  EXPECT_TRUE(errors_for_reply(url, 200, R"({"code":1000})").empty());
  EXPECT_EQ(errors_for_reply(url, 200, R"({"code":1001,"msg":"no such uid"})"),
            (std::vector<std::string>{"service error: WxPusher code=1001: no such uid"}));
  // The success code must be the number 1000. As a string it is treated as missing, and the error
  // shows None.
  EXPECT_EQ(errors_for_reply(url, 200, R"({"code":"1000","msg":"odd"})"),
            (std::vector<std::string>{"service error: WxPusher code=None: odd"}));
  // A failed HTTP status is an error even with code 1000, and the service's message is still
  // reported.
  EXPECT_EQ(errors_for_reply(url, 500, R"({"code":1000,"msg":"down"})"),
            (std::vector<std::string>{"service error: WxPusher code=1000: down"}));
  // Without a msg there is nothing to quote, so the failure is reported in a general form that
  // lacks the "service error" wording.
  const auto plain = errors_for_reply(url, 200, R"({"code":1001})");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].find("service error"), std::string::npos) << plain[0];
}

}  // namespace

}  // namespace token_targets_test
