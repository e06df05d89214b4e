// The token push kinds that send one request per notification: YouLMK, Streamlabs, PushWard,
// Lauther, PushMe, Techulus Push, ServerChan and Chanify. Each URL to the request it makes
// (URL, headers, parsed body) or to its exact configuration error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "tools.hpp"

namespace token_single_test {

namespace tw = tidewing;
using nlohmann::json;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// Only the type differs from a plain text notification. The default body and title match those of
// the text overload of one(), so both give the same expected title and body fields.
tw::Notification typed(tw::NotifyType type, std::string body = "the body",
                       std::string title = "the title") {
  auto n = tw::test::text_notification(std::move(body), std::move(title));
  n.notify_type = type;
  return n;
}

// The one request a notification of `url` makes.
tw::test::RecordedRequest one(const std::string& url, const tw::Notification& n) {
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. On a wrong count the test goes on, so an empty request is returned
  // instead of indexing an empty list.
  const auto sent = push_test::send(url, n);
  EXPECT_EQ(sent.requests.size(), 1u) << url;
  return sent.requests.empty() ? tw::test::RecordedRequest{} : sent.requests[0];
}
// Builds the notification and hands it to the overload above. Passing "" as title is how the tests
// reach the fallback titles.
tw::test::RecordedRequest one(const std::string& url, std::string body = "the body",
                              std::string title = "the title") {
  return one(url, tw::test::text_notification(std::move(body), std::move(title)));
}

// The texts are compared whole, so any change of wording in a configuration error fails here. The
// URL is printed because the cases share one line.
void expect_errors(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [url, error] : cases) EXPECT_EQ(push_test::url_error(url), error) << url;
}

// The two credential shapes are "ylm_" plus 32 characters and "k_" plus 14. The refusal cases
// below use 31 and 13, one short of each.
const std::string kLmkToken = "ylm_" + std::string(32, 'a');
const std::string kLmkKey = "k_" + std::string(14, 'b');

TEST(YouLmk, ModesAndPriorities) {
  // A key travels in the request path and sends no Authorization header, while a token goes to one
  // fixed URL as a bearer header.
  const auto keyed = one("youlmk://" + kLmkKey);
  EXPECT_EQ(keyed.url(), "https://youlmk.com/k/" + kLmkKey);
  EXPECT_FALSE(keyed.header("Authorization"));
  EXPECT_EQ(keyed.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(keyed.json(),
            (json{{"title", "the title"}, {"body", "the body"}, {"priority", "normal"}}));
  // The prefix is matched without regard to case, but the token is sent on exactly as written.
  const std::string upper = "YLM_" + std::string(32, 'a');
  for (const auto& token : {kLmkToken, upper}) {
    const auto r = one("youlmk://" + token);
    EXPECT_EQ(r.url(), "https://youlmk.com/v1/notify") << token;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  }
  // Each row pairs a query and a notification type with the priority expected. Without a query,
  // Warning and Failure give "high"; priority= overrides that, so a Warning with priority=low is
  // "low". A parameter named after the type sets the priority for that type, and values may be
  // shortened: CRIT becomes "critical" and n becomes "normal".
  struct Case {
    std::string query;
    tw::NotifyType type;
    std::string priority;
  } cases[] = {
      {"", tw::NotifyType::Warning, "high"},
      {"?priority=low", tw::NotifyType::Warning, "low"},
      {"?warning=CRIT", tw::NotifyType::Warning, "critical"},
      {"?success=n", tw::NotifyType::Success, "normal"},
      {"", tw::NotifyType::Failure, "high"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one("youlmk://" + kLmkKey + c.query, typed(c.type)).json()["priority"], c.priority)
        << c.query;
  // A bad priority is refused when the URL is read, whether it stands in priority= or in a
  // parameter for one type, so it does not wait for a notification of that type.
  expect_errors(
      {{"youlmk://" + kLmkKey + "?info=urgent", "YouLMK: an invalid YouLMK priority was specified"},
       {"youlmk://" + kLmkKey + "?priority=x", "YouLMK: an invalid YouLMK priority was specified"},
       {"youlmk://k_" + std::string(13, 'b'),
        "YouLMK: an invalid YouLMK token or key was specified"},
       {"youlmk://ylm_" + std::string(31, 'a'),
        "YouLMK: an invalid YouLMK token or key was specified"}});
}

TEST(YouLmk, OptionalFieldsAndNativeUrl) {
  // Thirty characters, six more than are sent: the expected JSON holds only the first 24.
  const std::string label(30, 'l');
  EXPECT_EQ(
      one("youlmk://" + kLmkKey + "?url=https%3A%2F%2Fx.test&url_label=" + label +
              "&group=g&image=yes",
          "b", "")
          .json(),
      (json{{"title", "Tidewing Notifications"},
            {"body", "b"},
            {"priority", "normal"},
            {"url", "https://x.test"},
            {"url_label", label.substr(0, 24)},
            {"group", "g"},
            {"image", tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 3).value()}}));
  // A label without a url has nothing to name, so it is left out rather than refused.
  EXPECT_FALSE(one("youlmk://" + kLmkKey + "?url_label=x").json().contains("url_label"));
  for (const auto& [native, debug_part] : std::vector<std::pair<std::string, std::string>>{
           {"https://www.youlmk.com/k/" + kLmkKey + "/?group=x", "group: Some(\"x\")"},
           {"https://youlmk.com/k/" + kLmkKey, "group: None"}}) {
    const auto parsed = tw::parse_service_url(native, {});
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << native;
    EXPECT_NE(parsed->service->debug().find(debug_part), std::string::npos)
        << parsed->service->debug();
  }
}

// Parentheses matter: with braces the string would hold two characters, code 20 and 's', instead
// of twenty times 's'.
const std::string kLabsToken(20, 's');

TEST(Streamlabs, AlertsAndDonations) {
  // The call name is trimmed of its encoded spaces, and duration must arrive as the number 250,
  // not as text. With an empty title the body is the alert's message and there is no user_message
  // field.
  const auto alert = one("strmlabs://" + kLabsToken +
                             "/?call=%20alerts%20&alert_type=follow&duration=250&image_href=i",
                         "the body", "");
  EXPECT_EQ(alert.url(), "https://streamlabs.com/api/v2.0/alerts");
  EXPECT_EQ(alert.header("Authorization"), "Bearer " + kLabsToken);
  EXPECT_EQ(
      alert.json(),
      (json{{"type", "follow"}, {"message", "the body"}, {"duration", 250}, {"image_href", "i"}}));
  // With a title present the body moves to user_message.
  EXPECT_EQ(one("strmlabs://" + kLabsToken).json()["user_message"], "the body");
  // The call name ignores case, the currency is put in capitals, and 12.50 is sent as the number
  // 12.5. Title and body share one message: "T", the two line-end characters and 251 of the 300
  // body characters, 254 in total. Name and identifier show their defaults.
  const auto donation =
      one("strmlabs://" + kLabsToken + "/?call=DONATIONS&amount=12.50&currency=eur",
          std::string(300, 'b'), "T");
  EXPECT_EQ(donation.url(), "https://streamlabs.com/api/v2.0/donations");
  EXPECT_EQ(donation.json(), (json{{"name", "Anon"},
                                   {"identifier", "Tidewing"},
                                   {"amount", 12.5},
                                   {"currency", "EUR"},
                                   {"message", "T\r\n" + std::string(251, 'b')}}));
  // An amount that is not a number is passed on as text instead of being refused.
  EXPECT_EQ(one("strmlabs://" + kLabsToken + "/?call=donations&amount=ten&identifier=%20me%20")
                .json()["amount"],
            "ten");
  EXPECT_EQ(
      one("strmlabs://" + kLabsToken + "/?call=donations&identifier=%20me%20").json()["identifier"],
      "me");
  // Unlike the call name, the alert type is case-sensitive: "follow" is accepted above and
  // "Follow" is refused. A donor name with a leading space is refused, whereas an identifier is
  // trimmed. Currency and donor are checked even when the URL does not ask for a donation.
  expect_errors({{"strmlabs://" + std::string(19, 's'),
                  "Streamlabs: an invalid Streamlabs access token was specified"},
                 {"strmlabs://" + kLabsToken + "/?call=tips",
                  "Streamlabs: the streamlabs call specified is invalid"},
                 {"strmlabs://" + kLabsToken + "/?alert_type=Follow",
                  "Streamlabs: the streamlabs alert type specified is invalid"},
                 {"strmlabs://" + kLabsToken + "/?currency=EURO",
                  "Streamlabs: an invalid Streamlabs currency was specified"},
                 {"strmlabs://" + kLabsToken + "/?name=%20x",
                  "Streamlabs: an invalid Streamlabs donor was specified"},
                 {"strmlabs://" + kLabsToken + "/?name=" + std::string(26, 'n'),
                  "Streamlabs: an invalid Streamlabs donor was specified"}});
}

const std::string kWardKey = "pwi_abc123";

TEST(PushWard, LevelsVolumeAndTitle) {
  // The volume flag says whether the field must appear in the request. It is sent only with the
  // critical level, so volume=0.5 at level "active" is accepted but left out. Levels may be
  // shortened: t becomes "time-sensitive", c and Crit become "critical".
  struct Case {
    std::string query;
    tw::NotifyType type;
    std::string level;
    bool volume;
  } cases[] = {
      {"", tw::NotifyType::Failure, "time-sensitive", false},
      {"", tw::NotifyType::Info, "active", false},
      {"?level=t", tw::NotifyType::Info, "time-sensitive", false},
      {"?volume=0.5", tw::NotifyType::Info, "active", false},
      {"?volume=0.5&level=Crit", tw::NotifyType::Info, "critical", true},
      {"?volume=0.5&warning=c", tw::NotifyType::Warning, "critical", true},
  };
  for (const auto& c : cases) {
    const auto r = one("pushward://" + kWardKey + c.query, typed(c.type));
    EXPECT_EQ(r.url(), "https://api.pushward.app/notifications");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kWardKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The icon follows the notification type, so it is worked out for each row. The whole object
    // is compared, which also proves that volume is absent where the flag is false.
    json expected = {{"title", "the title"},
                     {"body", "the body"},
                     {"level", c.level},
                     {"icon_url", tw::asset_image_url(tw::default_asset(), c.type, 2).value()}};
    if (c.volume) expected["volume"] = 0.5;
    EXPECT_EQ(r.json(), expected) << c.query;
  }
  // The apikey parameter takes the place of the host, so "x" is not checked as a key.
  EXPECT_EQ(one("pushward://x?apikey=" + kWardKey, "b", "").json()["title"],
            "Tidewing Notifications");
  // A harness is needed here because one() gives no access to the asset. With the description
  // emptied, the fallback title shrinks from "Tidewing Notifications" to "Tidewing".
  tw::test::NotifyHarness h;
  h.notifier.asset.app_desc.clear();
  h.add("pushward://" + kWardKey);
  h.run(tw::test::text_notification("b"));
  EXPECT_EQ(h.platform->requests.at(0).json()["title"], "Tidewing");
  // Volume must be a number and 1.5 is beyond its range. Both faults are reported even though
  // these URLs do not ask for the critical level that would send it.
  expect_errors(
      {{"pushward://abc_123", "PushWard: an invalid PushWard Integration Key was specified"},
       {"pushward://" + kWardKey + "?level=urgent",
        "PushWard: an invalid PushWard level was specified"},
       {"pushward://" + kWardKey + "?info=x", "PushWard: an invalid PushWard level was specified"},
       {"pushward://" + kWardKey + "?volume=1.5",
        "PushWard: an invalid PushWard volume was specified"},
       {"pushward://" + kWardKey + "?volume=loud",
        "PushWard: an invalid PushWard volume was specified"}});
}

const std::string kLautherToken = "lat_abc123";

TEST(Lauther, PrioritiesAndExtras) {
  // Words are matched whole and without regard to case: "low" is -1, but "lo" and "emerg" are
  // unknown and fall back to 0. Numbers may carry a sign; %2B2 decodes to "+2", since a bare plus
  // in a query can be read as a space.
  const std::pair<std::string, int> priorities[] = {
      {"", 0},    {"Highest", 1}, {"lowest", -2}, {"low", -1},  {"lo", 0},
      {"abc", 0}, {"-2", -2},     {"%2B2", 2},    {"emerg", 0},
  };
  for (const auto& [value, priority] : priorities) {
    const auto r = one("lauther://" + kLautherToken + (value.empty() ? "" : "?priority=" + value));
    EXPECT_EQ(r.url(), "https://api.lauther.app/v1/push");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kLautherToken);
    EXPECT_EQ(r.json(),
              (json{{"title", "the title"}, {"message", "the body"}, {"priority", priority}}))
        << value;
  }
  // Three parameters change name on the way out: group becomes tag, route becomes path and click
  // becomes url.
  EXPECT_EQ(one("lauther://x?token=" + kLautherToken +
                "&group=g&route=%2Fr&click=c&sound=s&icon=i&color=red")
                .json(),
            (json{{"title", "the title"},
                  {"message", "the body"},
                  {"priority", 0},
                  {"tag", "g"},
                  {"path", "/r"},
                  {"url", "c"},
                  {"sound", "s"},
                  {"icon", "i"},
                  {"color", "red"}}));
  // A number outside the range is an error, unlike an unknown word, which becomes 0.
  expect_errors({{"lauther://" + kLautherToken + "?priority=5",
                  "Lauther: the Lauther priority specified is invalid"},
                 {"lauther://" + kLautherToken + "?priority=-3",
                  "Lauther: the Lauther priority specified is invalid"},
                 {"lauther://lat-abc", "Lauther: the Lauther token specified is invalid"}});
}

TEST(PushMe, QueryFields) {
  // Everything travels in the query and the body stays empty. A Failure puts the marker "[!] "
  // before the title.
  const auto r = one("pushme://tok1", typed(tw::NotifyType::Failure));
  EXPECT_EQ(r.url().substr(0, r.url().find('?')), "https://push.i-i.me/");
  EXPECT_TRUE(r.body().empty());
  EXPECT_EQ(push_test::python_form(r.url().substr(r.url().find('?') + 1)),
            (Form{{"push_key", "tok1"},
                  {"title", "[!] the title"},
                  {"content", "the body"},
                  {"type", "text"}}));
  // status=no keeps the marker off the title. Input and output are both Markdown, so the asterisks
  // must arrive unchanged.
  tw::Notification md = tw::test::text_notification("*b*", "t");
  md.input_format = tw::BodyFormat::Markdown;
  const auto marked = one("pushme://host?push_key=tok2&status=no&format=markdown", md);
  EXPECT_EQ(push_test::python_form(marked.url().substr(marked.url().find('?') + 1)),
            (Form{{"push_key", "tok2"}, {"title", "t"}, {"content", "*b*"}, {"type", "markdown"}}));
  EXPECT_EQ(push_test::url_error("pushme://%20"), "PushMe: an invalid PushMe Token was specified");
}

TEST(TechulusPush, KeyAndBody) {
  // The refused key below is this one in lower case with the first digit of the third group, the
  // UUID version, changed from 4 to 3.
  const std::string key = "8E2A5B1C-0D3F-4A6B-9C7D-1E2F3A4B5C6D";
  const auto r = one("push://" + key);
  EXPECT_EQ(r.url(), "https://push.techulus.com/api/v1/notify");
  EXPECT_EQ(r.header("x-api-key"), key);
  EXPECT_EQ(r.json(), (json{{"title", "the title"}, {"body", "the body"}}));
  expect_errors({{"push://8e2a5b1c-0d3f-3a6b-9c7d-1e2f3a4b5c6d",
                  "Techulus Push: an invalid Techulus Push API key was specified"}});
}

TEST(ServerChan, TokenFromTheUrlText) {
  // The token keeps its case and ends at the first character that cannot belong to it, so
  // "SCT12-rest" gives SCT12.
  const std::pair<std::string, std::string> accepted[] = {{"schan://SCT123abc", "SCT123abc"},
                                                          {"schan://SCT123abc/", "SCT123abc"},
                                                          {"schan://SCT12-rest", "SCT12"}};
  for (const auto& [url, token] : accepted) {
    const auto r = one(url);
    EXPECT_EQ(r.url(), "https://sctapi.ftqq.com/" + token + ".send") << url;
    EXPECT_FALSE(r.header("User-Agent"));
    EXPECT_EQ(push_test::python_form(r.body()),
              (Form{{"title", "the title"}, {"desp", "the body"}}));
  }
  expect_errors(
      {{"schan://SCT123abc?x=1/", "ServerChan: an invalid ServerChan API Token was specified"},
       {"schan://", "ServerChan: an invalid ServerChan API Token was specified"}});
}

TEST(Chanify, BodyOnly) {
  // Dots, dashes and underscores are valid in the token, while "!" (%21) is not. There is no title
  // field, so title and body are joined by a line end into one text.
  const auto r = one("chanify://host?token=Tok.en-1_x");
  EXPECT_EQ(r.url(), "https://api.chanify.net/v1/sender/Tok.en-1_x/");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(push_test::python_form(r.body()), (Form{{"text", "the title\r\nthe body"}}));
  expect_errors({{"chanify://tok%21", "Chanify: the Chanify token specified is invalid"}});
}

}  // namespace

}  // namespace token_single_test
