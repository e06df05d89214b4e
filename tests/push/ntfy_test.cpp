// ntfy: mode and authentication inference, topics, priorities, the publish and upload forms,
// the 8,000-byte rule, the reply codes, and a private server over the wire.
#include "services/push/ntfy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace ntfy_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// Gives an empty string when the URL does not load, so a row of the table below fails on its
// missing text instead of reaching through a null service.
std::string debug_of(const std::string& url) {
  auto service = push_test::service_of(url);
  return service ? service->debug() : std::string();
}

// Inference is read from the debug text, since mode and authentication are not given outright in
// most rows. A lone host name is a cloud topic, while an address with a path is a private server.
// A `tk_` user alone is a token, but with a password beside it the pair means Basic, unless
// `auth=token` says otherwise. Topics come out sorted and without repeats, and both `x.y` and the
// 65-character name are dropped.
TEST(Ntfy, ModeAuthAndTopicTable) {
  struct Case {
    std::string url;
    std::vector<std::string> parts;  // pieces the debug text must hold
  } cases[] = {
      {"ntfy://mytopic", {"mode: Cloud", "topics: [\"mytopic\"]"}},
      {"ntfy://127.0.0.1/t", {"mode: Private", "auth: Basic", "topics: [\"t\"]"}},
      {"ntfy://tk_abc@127.0.0.1/t", {"mode: Private", "auth: Token", "token: Some(\"***\")"}},
      {"ntfy://tk_abc:pw@127.0.0.1/t", {"auth: Basic", "token: None"}},
      {"ntfy://u:pw@127.0.0.1/t?auth=token", {"auth: Token", "token: Some(\"***\")"}},
      {"ntfy://127.0.0.1/b/a/a/x.y/" + std::string(65, 'z'), {"topics: [\"a\", \"b\"]"}},
      {"ntfy://127.0.0.1/t?priority=Urgent", {"priority: \"default\""}},
      {"ntfy://127.0.0.1/t?priority=highest", {"priority: \"high\""}},
      {"ntfy://127.0.0.1/t?priority=4", {"priority: \"high\""}},
      {"ntfy://127.0.0.1/t?priority=mo", {"priority: \"low\""}},
      {"ntfy://127.0.0.1/t?mode=Cloud", {"mode: Cloud", "topics: [\"t\"]"}},
      {"ntfy://127.0.0.1/t?tags=b,a;a", {"tags: [\"a\", \"b\"]"}},
      {"ntfy://127.0.0.1/t?attach=https%3A%2F%2Fx.example%2Fdir%2Ff.png",
       {"filename: Some(\"f.png\")"}},
  };
  // Each part is looked for on its own, so a row checks just the fields it lists and says nothing
  // of the others.
  for (const auto& c : cases) {
    const std::string debug = debug_of(c.url);
    for (const auto& part : c.parts)
      EXPECT_NE(debug.find(part), std::string::npos) << c.url << "\n" << debug;
  }
  // An unknown mode or authentication type refuses the whole URL, whereas `priority=Urgent` in the
  // table quietly becomes the default.
  EXPECT_EQ(push_test::url_error("ntfy://127.0.0.1/t?mode=both"),
            "ntfy: an invalid ntfy mode was specified");
  EXPECT_EQ(push_test::url_error("ntfy://127.0.0.1/t?auth=oauth"),
            "ntfy: an invalid ntfy authentication type was specified");
  // The service's own https address is accepted too, and its host selects cloud mode without a
  // `mode=` argument.
  const auto native = tw::parse_service_url("https://ntfy.sh/alerts?priority=high", {});
  ASSERT_TRUE(native);
  EXPECT_NE(native->service->debug().find("mode: Cloud"), std::string::npos);
}

TEST(Ntfy, PublishFormsAndHeaders) {
  {
    const auto sent = push_test::send_text(
        "ntfys://mytopic?click=https%3A%2F%2Fx.example%2F%25zz%C3%A9&priority=h&tags=a", "body",
        "title");
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    // Publishing posts to the server root, because the topic travels in the JSON body and not in
    // the path.
    EXPECT_EQ(r.url(), "https://ntfy.sh");
    EXPECT_FALSE(r.header("Authorization"));
    // The exact comparison also proves that priority, tags and click are kept out of the JSON;
    // they travel as headers.
    EXPECT_EQ(r.json(), (json{{"topic", "mytopic"}, {"title", "title"}, {"message", "body"}}));
    EXPECT_EQ(r.header("X-Priority"), "high");
    EXPECT_EQ(r.header("X-Tags"), "a");
    // One encoding, "%" kept: the written escape arrives as written, the é as %C3%A9.
    EXPECT_EQ(r.header("X-Click"), "https://x.example/%zz%C3%A9");
  }
  {
    // `ntfy` means plain http and keeps the port, where `ntfys` above gave https. The default
    // priority is not sent, so the header must be absent.
    const auto sent = push_test::send_text("ntfy://tk_abc@127.0.0.1:8080/t", "body", "title");
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].url(), "http://127.0.0.1:8080");
    EXPECT_EQ(sent.requests[0].header("Authorization"), "Bearer tk_abc");
    EXPECT_FALSE(sent.requests[0].header("X-Priority"));
  }
  {
    // Over 8,000 bytes of JSON: a UUID-named text upload with the title on its first line.
    std::string wide;
    // Counted in characters this body would pass under the limit, so the test fails if the size is
    // ever measured that way.
    for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";  // 5,000 characters, 10,000 bytes
    const auto sent = push_test::send_text("ntfy://127.0.0.1/t", wide, "head");
    ASSERT_EQ(sent.requests.size(), 1u);
    const std::string url = sent.requests[0].url();
    // The file name is random, so only the two ends of the URL can be compared.
    EXPECT_TRUE(url.starts_with("http://127.0.0.1/t?filename=") && url.ends_with(".txt")) << url;
    EXPECT_EQ(sent.requests[0].body(), "head\n" + wide);
  }
}

TEST(Ntfy, AttachmentsAndReplies) {
  tw::Notification n = tw::test::text_notification("body", "title");
  n.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", "AAA"));
  n.attachments.push_back(tw::attachment_from_parts("b.txt", "text/plain", "BBB"));
  const auto sent = push_test::send("ntfy://127.0.0.1/t1/t2", n);
  // Two topics times two attachments give four uploads, sent topic by topic.
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(sent.requests[0].url(), "http://127.0.0.1/t1?filename=a.txt&title=title&message=body");
  EXPECT_EQ(sent.requests[0].body(), "AAA");
  // The attachment's text/plain type is not passed on as a header.
  EXPECT_FALSE(sent.requests[0].header("Content-Type"));
  // Title and message go with the first attachment of a topic only; repeating them would show the
  // text once per file. The next topic starts afresh and carries them again.
  EXPECT_EQ(sent.requests[1].url(), "http://127.0.0.1/t1?filename=b.txt");
  EXPECT_EQ(sent.requests[2].url(), "http://127.0.0.1/t2?filename=a.txt&title=title&message=body");

  const auto refused =
      push_test::send("ntfy://127.0.0.1/t", tw::test::text_notification("x"),
                      [](auto& p) { p.respond(403, R"({"code":40301,"error":"forbidden"})"); });
  // The `code` member of the reply takes the place of the HTTP status, so 403 is reported as
  // 40301.
  EXPECT_EQ(refused.errors(), std::vector<std::string>{"HTTP 40301: forbidden"});
  // With the mode forced to private the host is a server and no longer a topic. The URL still
  // loads, and the lack of topics shows only on sending.
  const auto none = push_test::send_text("ntfy://127.0.0.1?mode=private");
  EXPECT_EQ(none.errors(), std::vector<std::string>{"ntfy: there are no ntfy topics to notify"});
}

// The reply's `error` member is quoted as one line of printable characters, cut like any
// reply text.
TEST(Ntfy, ReplyErrorIsOneCutLine) {
  const std::string fffd = "\xef\xbf\xbd";
  // Dumping through json escapes the control characters, so the reply is valid and they come back
  // as real bytes when it is parsed. The line break turns into a space, while ESC, BEL and NUL
  // each become U+FFFD; BEL followed by ESC therefore gives two in a row. Long text is cut to 200
  // characters plus "...", and the prefix does not count towards them. Without a `code` member the
  // HTTP status is shown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json{{"error", "line one\nERROR - forged: all 1 services notified\x1b]0;owned\x07\x1b[2J" +
                          std::string(1, '\0') + "end"}}
           .dump(),
       "HTTP 500: line one ERROR - forged: all 1 services notified" + fffd + "]0;owned" + fffd +
           fffd + "[2J" + fffd + "end"},
      {json{{"error", std::string(10'000'000, 'x')}}.dump(),
       "HTTP 500: " + std::string(200, 'x') + "..."},
      {json{{"code", 40301}, {"error", std::string(300, 'y')}}.dump(),
       "HTTP 40301: " + std::string(200, 'y') + "..."},
  };
  for (const auto& [reply, error] : cases) {
    const auto sent = push_test::send("ntfy://127.0.0.1/t", tw::test::text_notification("x"),
                                      [&](auto& p) { p.respond(500, reply); });
    EXPECT_EQ(sent.errors(), std::vector<std::string>{error});
  }
}

TEST(NtfyWire, PrivateServer) {
  push_test::RecordingServer server(false);
  // On CI a server that does not start is a failure, so this test cannot vanish there unnoticed;
  // elsewhere it is skipped.
  if (!server.running()) {
    if (tw::test::under_ci()) FAIL() << "no local server";
    GTEST_SKIP() << "no local server";
  }
  push_test::ScratchDir dir;
  dir.write("a.bin", "ATTACHED");
  // The user and password in the URL must arrive as Basic authentication with all three requests.
  const std::string base = "ntfy://u:p@127.0.0.1:" + std::to_string(server.port());
  const auto q = push_test::shell_quote;
  const std::string bin = q(tw::test::tidewing_bin());
  EXPECT_EQ(push_test::shell(bin + " -b 'wire body' -t 'wire title' " + q(base + "/wt")).code, 0);
  EXPECT_EQ(push_test::shell(bin + " -b 'with file' -t 'T' --attach " + q(dir.file("a.bin")) + " " +
                             q(base + "/wt"))
                .code,
            0);
  // 9,000 bytes of body exceed the limit and force the upload form.
  EXPECT_EQ(push_test::shell(bin + " -b " + q(std::string(9000, 'y')) + " -t 'first line' " +
                             q(base + "/wt"))
                .code,
            0);
  // Read after the three commands have ended, so the entries stand in the order of the runs.
  const json got = server.received();
  ASSERT_EQ(got.size(), 3u);
  // Bodies are recorded as base64, which lets arbitrary bytes travel inside the server's JSON.
  const auto body = [&](int i) { return *tw::base64_decode(got[i]["body"].get<std::string>()); };
  EXPECT_EQ(got[0]["path"], "/");
  EXPECT_EQ(json::parse(body(0)),
            (json{{"topic", "wt"}, {"title", "wire title"}, {"message", "wire body"}}));
  // The space in the message is written as "+" in the query.
  EXPECT_EQ(got[1]["path"], "/wt?filename=a.bin&title=T&message=with+file");
  EXPECT_EQ(body(1), "ATTACHED");
  const std::string path = got[2]["path"];
  EXPECT_TRUE(path.starts_with("/wt?filename=") && path.ends_with(".txt")) << path;
  // A UUID in text form has 36 characters, and ".txt" adds 4.
  EXPECT_EQ(path.size(), std::string("/wt?filename=").size() + 36 + 4);
  EXPECT_TRUE(body(2).starts_with("first line\n")) << body(2).substr(0, 20);
  for (const auto& r : got) {
    // Starts empty for each request, so a missing header fails the comparison instead of passing
    // on the value of the request before.
    std::string auth;
    for (const auto& h : r["headers"])
      if (h[0] == "Authorization") auth = h[1];
    EXPECT_EQ(auth, "Basic " + tw::base64_encode("u:p"));
  }
}

}  // namespace

}  // namespace ntfy_test
