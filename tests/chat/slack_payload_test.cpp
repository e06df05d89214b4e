// Slack message payloads: the blocks, attachments and template shapes, the mrkdwn dialect and
// the link forms of the attachments shape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/asset.hpp"
#include "services/chat/slack.hpp"

namespace slack_payload_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

// Three path segments and no mode make this a plain webhook target. It carries no query, so a test
// can append its own, starting with "?".
constexpr std::string_view kHook = "slack://T1/B2/C3";
const std::string kLogo(tw::kProjectLogoUrl);

// The input format defaults to Unset, and link forms in the body are rewritten only in that state,
// so a test of escaping or dialect alone has to pass a format. In the blocks shape an empty title
// drops the header block.
tw::Notification note(std::string body, std::string title = {},
                      tw::BodyFormat input = tw::BodyFormat::Unset) {
  tw::Notification n = tw::test::text_notification(std::move(body), std::move(title));
  n.input_format = input;
  return n;
}

// The one request a webhook send makes, answered "ok".
tw::test::RecordedRequest post(std::string_view url, const tw::Notification& n) {
  const auto sent = chat::send(url, n, [](auto& p) { p.respond(200, "ok"); });
  EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
  EXPECT_EQ(sent.requests.size(), 1u);
  // The EXPECT checks above do not stop the test, so a refused send still gets here. at(0) then
  // throws and fails the test, where [0] would read past the end.
  return sent.requests.at(0);
}

// Parsed equal, and the text exactly what Python writes for the same value with sorted keys.
void expect_payload(const tw::test::RecordedRequest& r, const json& expected) {
  EXPECT_EQ(r.json(), expected);
  // Python is handed the sent body, not the expected value, so this comparison pins key order,
  // spacing and escapes, while the one above pins the values.
  const auto python = chat::python_sorted_json(r.body());
  ASSERT_TRUE(python) << "python3 is missing";
  EXPECT_EQ(r.body(), *python);
}

TEST(SlackPayload, BlocksShape) {
  const auto r = post(std::string(kHook) + "?blocks=yes",
                      note("**bold** and _it_", "T <b>", tw::BodyFormat::Markdown));
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(r.url(), "https://hooks.slack.com/services/T1/B2/C3");
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                  {"Accept", "application/json"},
                                  {"Content-Type", "application/json; charset=utf-8"}};
  EXPECT_EQ(r.request.headers, headers);
  // nlohmann turns a brace list into an object when each element is a pair led by a string, and
  // into an array otherwise. The extra braces around the single attachment are what make
  // "attachments" an array. The title is escaped although its block is plain_text, and no time
  // appears although the timestamp was not switched off.
  expect_payload(
      r, {{"icon_url", kLogo},
          {"attachments",
           {{{"color", "#3AA3E3"},
             {"blocks",
              {{{"type", "header"},
                {"text", {{"type", "plain_text"}, {"text", "T &lt;b&gt;"}, {"emoji", true}}}},
               {{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", "*bold* and _it_"}}}},
               {{"type", "context"},
                {"elements",
                 {{{"type", "image"}, {"image_url", kLogo}, {"alt_text", "info"}},
                  {{"type", "mrkdwn"}, {"text", "Tidewing"}}}}}}}}}}});
}

TEST(SlackPayload, BlocksWithoutTitleFooterOrImage) {
  // With format=text the block type becomes plain_text, but the body is still escaped: "a < b"
  // goes out as "a &lt; b".
  const auto section =
      json{{"type", "section"}, {"text", {{"type", "plain_text"}, {"text", "a &lt; b"}}}};
  struct Case {
    std::string query;
    json attachment;
    std::optional<std::string> icon;
  };
  // The first case expects no icon_url although the image is left on: in this shape footer=no
  // takes the icon with it, whereas the attachments shape keeps it. With image=no the context
  // block stays and holds just the footer text.
  const Case cases[] = {
      {"?blocks=yes&footer=no&format=text", {{"color", "#3AA3E3"}, {"blocks", {section}}}, {}},
      {"?blocks=yes&image=no&format=text",
       {{"color", "#3AA3E3"},
        {"blocks",
         {section,
          {{"type", "context"}, {"elements", {{{"type", "plain_text"}, {"text", "Tidewing"}}}}}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = post(std::string(kHook) + c.query, note("a < b", "", tw::BodyFormat::Text));
    json expected = {{"attachments", {c.attachment}}};
    expect_payload(r, expected);
  }
}

TEST(SlackPayload, AttachmentsShape) {
  struct Case {
    std::string query;
    tw::Notification notification;
    json expected;
  };
  // Taken from the fake environment's start time, so the expected value does not depend on when
  // the test runs.
  const json ts = static_cast<double>(tw::test::FakeEnv::kStartSeconds);
  // The time goes out only along with the footer: the third case asks for timestamp=yes, but
  // footer=no leaves "ts" out. format=text turns "mrkdwn" false, yet title and text are escaped
  // either way.
  const Case cases[] = {
      {"",
       note("plain", "Ti & tle"),
       {{"mrkdwn", true},
        {"icon_url", kLogo},
        {"attachments",
         {{{"title", "Ti &amp; tle"},
           {"text", "plain"},
           {"color", "#3AA3E3"},
           {"footer_icon", kLogo},
           {"footer", "Tidewing"},
           {"ts", ts}}}}}},
      {"?format=text&timestamp=no",
       note("x < y", "T", tw::BodyFormat::Text),
       {{"mrkdwn", false},
        {"icon_url", kLogo},
        {"attachments",
         {{{"title", "T"},
           {"text", "x &lt; y"},
           {"color", "#3AA3E3"},
           {"footer_icon", kLogo},
           {"footer", "Tidewing"}}}}}},
      {"?footer=no&timestamp=yes&image=no",
       note("b", "T"),
       {{"mrkdwn", true},
        {"attachments", {{{"title", "T"}, {"text", "b"}, {"color", "#3AA3E3"}}}}}},
      {"?footer=no",
       note("b", "T"),
       {{"mrkdwn", true},
        {"icon_url", kLogo},
        {"attachments", {{{"title", "T"}, {"text", "b"}, {"color", "#3AA3E3"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expect_payload(post(std::string(kHook) + c.query, c.notification), c.expected);
  }
}

TEST(SlackPayload, UserNameAndRefusedSequences) {
  const auto r = post("slack://Tide%20Bot@T1/B2/C3?footer=no&image=no", note("b", "T"));
  EXPECT_EQ(r.json()["username"], "Tide Bot");

  // The refused characters sit in the title, a carriage return, an asterisk and a line feed,
  // though the error speaks of the message. No answer is scripted because the send must fail
  // before it makes a request.
  const auto refused = chat::send(kHook, note("b", "a\r*\nb"));
  EXPECT_TRUE(refused.requests.empty());
  EXPECT_NE(refused.errors(" | ").find("unsupported formatting sequence in message"),
            std::string::npos)
      << refused.errors(" | ");
}

TEST(SlackPayload, DialectConversion) {
  // A link changes order as well as brackets: Markdown puts the label first, Slack the address,
  // with "|" between them. Text input is only escaped, and HTML input gives nullopt instead of a
  // converted string.
  EXPECT_EQ(sv::slack_dialect_convert("**bold** [docs](https://x.io/a)", tw::BodyFormat::Markdown),
            "*bold* <https://x.io/a|docs>");
  EXPECT_EQ(sv::slack_dialect_convert("a < b & c", tw::BodyFormat::Text), "a &lt; b &amp; c");
  EXPECT_EQ(sv::slack_dialect_convert("<b>x</b>", tw::BodyFormat::Html), std::nullopt);
}

TEST(SlackPayload, LinkForms) {
  struct Case {
    std::string_view escaped;
    std::string_view rewritten;
  };
  // The inputs are already escaped, and a recognised form gets its real brackets back, including
  // "&amp;" to "&" inside an address. "@U123&gt;" has no opening bracket and is given one, and the
  // blank before it is swallowed; the blank between the two "!chan" forms stays. Blanks around "|"
  // and before the end are trimmed, and "&LT;" matches like "&lt;". Text without a closing "&gt;"
  // is left as it is.
  const Case cases[] = {
      {"see &lt;https://x.io/?a=1&amp;b=2|the docs&gt; now",
       "see <https://x.io/?a=1&b=2|the docs> now"},
      // The blanks before a form belong to its match.
      {"ping @U123&gt;", "ping<@U123>"},
      {"&lt;@U1 | Jo Doe &gt;", "<@U1|Jo Doe>"},
      {"&lt;!here&gt; and &lt;!channel|all&gt;", "<!here> and <!channel|all>"},
      {"&LT;!chan&GT; &lt;!chan&gt;", "<!chan> <!chan>"},
      {"&lt;mailto://postmaster&gt;", "<mailto://postmaster>"},
      {"no forms: a &lt; b, !x and @y", "no forms: a &lt; b, !x and @y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sv::slack_rewrite_links(std::string(c.escaped)), c.rewritten);
}

TEST(SlackPayload, LinksRewrittenOnlyWithoutAnInputFormat) {
  const std::string query = "?footer=no&image=no";
  // The body is written with raw brackets, so this covers both steps in order: escaping first,
  // then the rewrite that restores the link with its "&" and opens the bare "@U1>" form.
  const auto unset =
      post(std::string(kHook) + query, note("see <https://x.io/?a=1&b=2|docs> @U1>"));
  EXPECT_EQ(unset.json()["attachments"][0]["text"], "see <https://x.io/?a=1&b=2|docs><@U1>");
  // Markdown input went through the dialect already; its text is sent as converted.
  const auto markdown =
      post(std::string(kHook) + query, note("a @U1> b", "", tw::BodyFormat::Markdown));
  // With no input format the same "@U1>" would have become "<@U1>"; here the bracket stays
  // escaped.
  EXPECT_EQ(markdown.json()["attachments"][0]["text"], "a @U1&gt; b");
}

TEST(SlackPayload, Templates) {
  // Blanks inside the braces are allowed, as in "{{ app_title }}". The "extra" key is there to
  // show that parts of the template outside the blocks survive.
  const std::string tmpl = R"({"blocks": [{"type": "section", "text": {"type": "mrkdwn",
      "text": "{{app_body}} / {{ app_title }} / {{team}} / {{app_type}} / {{app_color}}"}}],
      "extra": {"keep": true}})";
  // The query passed in continues one already opened by "?template=", so it has to be empty or
  // start with "&".
  const auto run = [&](std::string_view query, std::string file) {
    return chat::send(std::string(kHook) + "?template=/t/msg.json" + std::string(query),
                      note("the \"body\"", "T"), [&](tw::test::RecordingPlatform& p) {
                        p.put_file("/t/msg.json", std::move(file));
                        p.respond(200, "ok");
                      });
  };
  // The user token app_body=ignored loses to the built-in one, so the notification's body appears
  // in the result. That body contains quotes, which must be escaped while filling or the template
  // would stop being valid JSON.
  const auto sent = run("&:team=ops&:app_body=ignored", tmpl);
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 1u);
  const json filled = {
      {"blocks",
       {{{"type", "section"},
         {"text", {{"type", "mrkdwn"}, {"text", "the \"body\" / T / ops / info / #3AA3E3"}}}}}},
      {"extra", {{"keep", true}}}};
  expect_payload(sent.requests[0], {{"attachments", {filled}}});

  // In order: no blocks, a block without a type, a type that is not a string, an array at the top
  // level, a placeholder whose case differs from app_body, and JSON that breaks off. All give the
  // same error text, so the traced file content is what tells a failing case apart.
  const std::string refused[] = {
      R"({"blocks": []})",
      R"({"blocks": [{"text": "x"}]})",
      R"({"blocks": [{"type": 1}]})",
      R"([{"type": "section"}])",
      R"({"blocks": [{"type": "section", "text": "{{App_Body}}"}]})",
      R"({"blocks": [{"type": "section"}], )",
  };
  for (const auto& file : refused) {
    SCOPED_TRACE(file);
    const auto failed = run("", file);
    EXPECT_TRUE(failed.requests.empty());
    EXPECT_EQ(failed.errors(" | "), "invalid message: the Slack template could not be applied");
  }
}

}  // namespace

namespace {

// A template file named by the URL is read only for targets of a local source: from a
// configuration fetched over HTTPS the process must not open the file the URL names.
TEST(SlackTemplateFiles, ReadOnlyForTargetsOfLocalSources) {
  const std::string url = std::string(kHook) + "?template=/etc/tidewing/slack.json";
  const std::string tmpl =
      R"({"blocks": [{"type": "section", "text": {"type": "mrkdwn", "text": "{{app_body}}"}}]})";
  // Both sends get the same script, so the file is there to be read in the second one too, and the
  // source of the target is the only difference.
  const auto script = [&](tw::test::RecordingPlatform& p) {
    p.put_file("/etc/tidewing/slack.json", tmpl);
    p.respond(200, "ok");
  };
  const auto local = chat::send(url, note("hello"), script);
  EXPECT_TRUE(local.delivered()) << local.errors(" | ");
  // Shows that reading a template does leave an entry in file_ops; without this, the empty list
  // expected below would prove nothing.
  EXPECT_FALSE(local.file_ops.empty());
  ASSERT_EQ(local.requests.size(), 1u);
  EXPECT_EQ(local.requests[0].json()["attachments"][0]["blocks"][0]["text"]["text"], "hello");

  const auto remote = chat::send_from_https_config(url, note("hello"), script);
  EXPECT_TRUE(remote.file_ops.empty());
  EXPECT_TRUE(remote.requests.empty());
  EXPECT_EQ(remote.errors(" | "), "invalid message: the Slack template could not be applied");
}

}  // namespace

}  // namespace slack_payload_test
