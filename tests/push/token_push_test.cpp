// The single-token push kinds: each URL to the requests it makes (method, URL, headers, body
// parsed; forms with Python's parse_qsl) or to its exact configuration error, and the reply
// checks with their service-error texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools.hpp"

namespace token_push_test {

namespace tw = tidewing;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// Exactly the length Prowl keys must have; 39 characters are refused below.
const std::string k40(40, 'a');

// A numeric priority out of range, such as 5, falls back to "0" instead of being refused. Of the
// path, the second key is the provider key and anything after it is dropped.
TEST(Prowl, Table) {
  struct Case {
    std::string url;
    std::string priority;
    // Empty when the form must not contain a providerkey field at all.
    std::optional<std::string> provider;
  } cases[] = {
      {"prowl://" + k40, "0", {}},
      {"prowl://" + k40 + "?priority=Emergency", "2", {}},
      {"prowl://" + k40 + "?priority=low", "-2", {}},
      {"prowl://" + k40 + "?priority=-1", "-1", {}},
      {"prowl://" + k40 + "?priority=5", "0", {}},
      {"prowl://" + k40 + "/" + std::string(40, 'B') + "/ignored", "0", std::string(40, 'B')},
  };
  for (const auto& c : cases) {
    const auto sent = push_test::send_text(c.url, "the body", "");
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), "https://api.prowlapp.com/publicapi/add");
    EXPECT_EQ(r.header("Content-type"), "application/x-www-form-urlencoded");
    // Form is a list of pairs, so the order of the fields is checked as well. The title is empty,
    // yet its "event" field must still be sent.
    Form expected = {{"apikey", k40},
                     {"application", "Tidewing"},
                     {"event", ""},
                     {"description", "the body"},
                     {"priority", c.priority}};
    // Appended last, because that is its place in the request.
    if (c.provider) expected.emplace_back("providerkey", *c.provider);
    EXPECT_EQ(push_test::python_form(r.body()), expected) << c.url;
  }
  EXPECT_EQ(push_test::url_error("prowl://" + std::string(39, 'a')),
            "Prowl: an invalid Prowl API Key was specified");
  EXPECT_EQ(push_test::url_error("prowl://" + k40 + "/short"),
            "Prowl: an invalid Prowl Provider Key was specified");
}

// The shortest token Pushplus accepts here.
const std::string kToken(32, 't');

// The scheme, the channel or mode parameter, and a user part each select a channel. An explicit
// channel beats the user part, and the webhook name is then left out. Topics are sorted and
// deduplicated, and one of 51 characters is dropped, so b, a, a and the long one give two
// requests: a, then b.
TEST(Pushplus, Table) {
  struct Case {
    std::string url;
    std::vector<json> bodies;  // the members besides token, title, content and template
  } cases[] = {
      {"pushplus://" + kToken, {{{"channel", "wechat"}}}},
      {"wecom://" + kToken, {{{"channel", "cp"}}}},
      {"pushplus://" + kToken + "?channel=WeCom", {{{"channel", "cp"}}}},
      {"pushplus://" + kToken + "?mode=mail", {{{"channel", "mail"}}}},
      {"pushplus://hook@" + kToken, {{{"channel", "webhook"}, {"webhook", "hook"}}}},
      {"pushplus://hook@" + kToken + "?channel=sms", {{{"channel", "sms"}}}},
      {"pushplus://" + kToken + "/b/a/a/" + std::string(51, 'x'),
       {{{"channel", "wechat"}, {"topic", "a"}}, {{"channel", "wechat"}, {"topic", "b"}}}},
  };
  for (const auto& c : cases) {
    const auto sent = push_test::send_text(c.url, "the body", "the title");
    // One request per topic, or a single one when there are no topics.
    ASSERT_EQ(sent.requests.size(), c.bodies.size()) << c.url;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      json expected = c.bodies[i];
      // The four members common to all cases are added to a copy, and the result must equal the
      // whole body.
      expected.update(json{{"token", kToken},
                           {"title", "the title"},
                           {"content", "the body"},
                           {"template", "html"}});
      EXPECT_EQ(sent.requests[i].url(), "https://www.pushplus.plus/send");
      EXPECT_EQ(sent.requests[i].json(), expected) << c.url;
    }
  }
  // Both bounds are inclusive: 32 and 64 pass, one less or one more fails.
  for (const auto& [len, ok] :
       std::vector<std::pair<std::size_t, bool>>{{31, false}, {32, true}, {64, true}, {65, false}})
    EXPECT_EQ(push_test::url_error("pushplus://" + std::string(len, 't')),
              ok ? "" : "Pushplus: the Pushplus token is invalid")
        << len;
  EXPECT_EQ(push_test::url_error("pushplus://" + kToken + "?channel=fax"),
            "Pushplus: the Pushplus channel is not valid");
  // The address copied from the web service is accepted too, and its topic parameter has to end up
  // in the topic list.
  const auto native =
      tw::parse_service_url("https://www.pushplus.plus/send?token=" + kToken + "&topic=x", {});
  ASSERT_TRUE(native);
  EXPECT_NE(native->service->debug().find("topics: [\"x\"]"), std::string::npos)
      << native->service->debug();
}

// The HTTP status is 200 in every case, so the verdict comes from the code in the body. It must be
// the integer 200: a float 200.0 is reported like a missing code, as None. Without a msg the text
// is "Unknown error".
TEST(Pushplus, ReplyChecks) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":200})", ""},
      {R"({"code":200.0})", "service error: PushPlus code=None: Unknown error"},
      {R"({"code":999,"msg":"busy"})", "service error: PushPlus code=999: busy"},
      {R"({})", "service error: PushPlus code=None: Unknown error"},
  };
  for (const auto& [answer, error] : cases) {
    const auto sent =
        push_test::send("pushplus://" + kToken, tw::test::text_notification("b"),
                        [&](tw::test::RecordingPlatform& p) { p.respond(200, answer); });
    EXPECT_EQ(sent.errors(),
              error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error})
        << answer;
  }
}

// A lone name is the key and goes to the default host. Once a host is given, the last path segment
// is the key, so "/a/key2" uses key2 and ignores a. The port is written out even when it is the
// default for the scheme.
TEST(PushDeer, Table) {
  struct Case {
    std::string url;
    std::string request_url;
    Form form;
  } cases[] = {
      {"pushdeer://key1",
       "http://api2.pushdeer.com:80/message/push?pushkey=key1",
       {{"text", "the title"}, {"type", "text"}, {"desp", "the body"}}},
      {"pushdeers://key1",
       "https://api2.pushdeer.com:443/message/push?pushkey=key1",
       {{"text", "the title"}, {"type", "text"}, {"desp", "the body"}}},
      {"pushdeer://127.0.0.1:8080/a/key2",
       "http://127.0.0.1:8080/message/push?pushkey=key2",
       {{"text", "the title"}, {"type", "text"}, {"desp", "the body"}}},
  };
  for (const auto& c : cases) {
    const auto sent = push_test::send_text(c.url, "the body", "the title");
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    EXPECT_EQ(sent.requests[0].url(), c.request_url);
    EXPECT_FALSE(sent.requests[0].header("User-Agent"));
    EXPECT_EQ(push_test::python_form(sent.requests[0].body()), c.form) << c.url;
  }
  // With no title the body moves into "text", and "desp" is sent empty so that the message is not
  // shown twice.
  const auto untitled = push_test::send_text("pushdeer://key1", "the body", "");
  EXPECT_EQ(push_test::python_form(untitled.requests.at(0).body()),
            (Form{{"text", "the body"}, {"type", "text"}, {"desp", ""}}));
  // The hyphen is what makes this key invalid.
  EXPECT_EQ(push_test::url_error("pushdeer://key-1"),
            "PushDeer: an invalid PushDeer API Pushkey was specified");
}

// An empty title is replaced by the body, so both members carry the same text.
TEST(SpugPush, Table) {
  const std::string token(32, 's');
  const auto sent = push_test::send_text("spugpush://" + token, "the body", "");
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].url(), "https://push.spug.cc/send/" + token);
  EXPECT_EQ(sent.requests[0].json(), (json{{"title", "the body"}, {"content", "the body"}}));
  EXPECT_EQ(push_test::url_error("spugpush://short"), "SpugPush: the SpugPush token is invalid");
  EXPECT_TRUE(tw::parse_service_url("https://push.spug.cc/send/" + token, {}).has_value());
  // The native address is recognised with https only, so a token pasted in a plain http link is
  // not accepted.
  EXPECT_FALSE(tw::parse_service_url("http://push.spug.cc/send/" + token, {}).has_value());
}

}  // namespace

}  // namespace token_push_test
