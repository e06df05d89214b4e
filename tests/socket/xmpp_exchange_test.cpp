// The XMPP service: URLs to records, and the exchange driven against a scripted server that
// answers each write of the client.
#include <gtest/gtest.h>

#include <functional>

#include "base/digest.hpp"
#include "base/warnings.hpp"
#include "core/url.hpp"
#include "error_text.hpp"
#include "services/socket/xmpp/mod.hpp"

namespace xmpp_exchange_test {

namespace tw = tidewing;
namespace x = tidewing::services::xmpp;

namespace {

tw::Result<x::Xmpp> parse(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(url));
  return x::parse_xmpp_url(*parsed);
}

TEST(XmppUrl, RecordsFromUrls) {
  using T = std::vector<x::XmppTarget>;
  const struct {
    std::string url;
    std::string jid;
    x::XmppMode mode;
    std::uint16_t port;
    T targets;
    std::optional<std::string> nick;
  } cases[] = {
      {"xmpp://user:pass@example.org", "user@example.org", x::XmppMode::StartTls, 5222, {}, "user"},
      {"xmpps://user:pass@example.org",
       "user@example.org",
       x::XmppMode::StartTls,
       5222,
       {},
       "user"},
      {"xmpp://user:pass@example.org?mode=tls",
       "user@example.org",
       x::XmppMode::Tls,
       5223,
       {},
       "user"},
      {"xmpp://user:pass@example.org:5300?mode=T",
       "user@example.org",
       x::XmppMode::Tls,
       5300,
       {},
       "user"},
      {"xmpp://user:pass@example.org?mode=none",
       "user@example.org",
       x::XmppMode::None,
       5222,
       {},
       "user"},
      {"xmpps://user:pass@example.org?mode=none",
       "user@example.org",
       x::XmppMode::StartTls,
       5222,
       {},
       "user"},
      {"xmpp://user%40other.org%2Fdesk:pass@example.org?name=Bot_1",
       "user@other.org/desk",
       x::XmppMode::StartTls,
       5222,
       {},
       "Bot_1"},
      {"xmpp://user:pass@example.org/bob/%23room/carol%40other.org/bob?to=dave,eve;%5Bbob%5D",
       "user@example.org", x::XmppMode::StartTls, 5222,
       T{{"room@example.org", "groupchat"},
         {"bob@example.org", "chat"},
         {"carol@other.org", "chat"},
         {"dave@example.org", "chat"},
         {"eve@example.org", "chat"}},
       "user"},
      {"xmpp://user:pass@example.org/bob?name=not-valid!", "user@example.org",
       x::XmppMode::StartTls, 5222, T{{"bob@example.org", "chat"}}, "user"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().display();
    EXPECT_EQ(got->jid, c.jid) << c.url;
    EXPECT_EQ(got->mode, c.mode) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->targets, c.targets) << c.url;
    EXPECT_EQ(got->nick, c.nick) << c.url;
  }
  auto server = parse(
      "xmpp://"
      "user:p%40ss@example.org?xmpp=%20chat.example.org%20&roster=yes&subject=1&scramplus=no&"
      "verify=no");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->host, "chat.example.org");
  EXPECT_EQ(server->password.expose(), "p@ss");
  EXPECT_TRUE(server->roster);
  EXPECT_TRUE(server->subject);
  EXPECT_FALSE(server->scramplus);
  EXPECT_FALSE(server->verify);
  EXPECT_EQ(server->debug().find("p@ss"), std::string::npos);
}

TEST(XmppUrl, TargetTexts) {
  const struct {
    const char* text;
    std::optional<std::pair<std::string, bool>> expected;
  } cases[] = {
      {"bob", std::pair{std::string("bob@d.org"), false}},
      {" %23room ", std::pair{std::string("room@d.org"), true}},
      {"#room@muc.other", std::pair{std::string("room@muc.other"), true}},
      {"bob/phone/extra", std::pair{std::string("bob@d.org/phone"), false}},
      {"bob@x.org/desk/more", std::pair{std::string("bob@x.org/desk"), false}},
      {"@", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x::parse_xmpp_target(c.text, "d.org"), c.expected) << c.text;
}

TEST(XmppUrl, RefusedUrlsAndDroppedTargets) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"xmpp://user:pass@example.org?mode=secure", "the XMPP secure mode specified is invalid"},
      {"xmpp://:pass@example.org", "an invalid XMPP JID was specified"},
      {"xmpp://us%20er:pass@example.org", "an invalid XMPP JID was specified"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(tw::test::error_text(got.error()), c.error) << c.url;
  }
  auto warnings = std::make_shared<tw::WarningsList>();
  const auto previous = tw::install_warnings(warnings);
  auto dropped = parse("xmpp://user:pass@example.org/%40/bob");
  tw::restore_warnings(previous);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->targets, (std::vector<x::XmppTarget>{{"bob@example.org", "chat"}}));
  EXPECT_EQ(warnings->take(), std::vector<std::string>{"dropped invalid XMPP target"});
}

// ---- the exchange against a scripted server ----

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s' from='example.org' version='1.0'>";
const std::string kStartTls =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>";
const std::string kPlain =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
const std::string kBound =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>";

// What the server says to each write; streams counts the stream openings so far.
struct Server {
  std::function<std::string(const std::string& write, int streams)> answer;
};

// The default answers of a server that offers STARTTLS, PLAIN, bind and a required session.
std::string standard(const std::string& w, int streams) {
  if (w.starts_with("<?xml"))
    return kHeader + (streams == 1 ? kStartTls : streams == 2 ? kPlain : kBound);
  if (w.starts_with("<starttls")) return "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
  if (w.starts_with("<auth")) return "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
  if (w.starts_with("<iq")) {
    const auto id =
        w.substr(w.find("id='") + 4, w.find("'", w.find("id='") + 4) - w.find("id='") - 4);
    return "<iq type='result' id='" + id + "'/>";
  }
  if (w.starts_with("<presence to='")) {
    const auto to = w.substr(14, w.find('\'', 14) - 14);
    return "<presence from='" + to +
           "'><x xmlns='http://jabber.org/protocol/muc#user'/></presence>";
  }
  if (w == "</stream:stream>") return "</stream:stream>";
  return "";
}

struct Run {
  std::vector<std::string> writes;  // with "STARTTLS" and "BINDING" for the other actions
  tw::Result<void> result;
  std::string error() const { return result ? "" : tw::test::error_text(result.error()); }
  bool wrote(const std::string& part) const {
    return std::any_of(writes.begin(), writes.end(),
                       [&](const std::string& w) { return w.find(part) != std::string::npos; });
  }
};

x::XmppExchangeSettings settings(std::vector<x::XmppTarget> targets = {}) {
  return {.jid = "user@example.org",
          .password = "secret-pass",
          .nick = "notifier",
          .targets = std::move(targets),
          .title = "",
          .body = "hello & <bye>",
          .mode = x::XmppMode::StartTls,
          .client_nonce = "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ=="};
}

// Runs the exchange; the server's answers are delivered in pieces of `chunk` bytes.
Run drive(x::XmppExchangeSettings s, const Server& server, std::size_t chunk = 4096) {
  x::XmppExchange exchange(std::move(s));
  Run run;
  std::string pending;
  int streams = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    auto next = exchange.next_action();
    if (auto* w = std::get_if<tw::action::Write>(&next)) {
      run.writes.push_back(w->bytes);
      if (w->bytes.starts_with("<?xml")) ++streams;
      pending += server.answer(w->bytes, streams);
    } else if (std::holds_alternative<tw::action::Read>(next)) {
      const std::string piece = pending.substr(0, chunk);
      pending.erase(0, piece.size());
      exchange.handle(tw::event::Data{piece});
    } else if (std::holds_alternative<tw::action::StartTls>(next)) {
      run.writes.push_back("STARTTLS");
      exchange.handle(tw::event::TlsResult{{}});
    } else if (std::holds_alternative<tw::action::ChannelBinding>(next)) {
      run.writes.push_back("BINDING");
      exchange.handle(tw::event::ChannelBinding{std::nullopt});
    } else if (auto* done = std::get_if<tw::action::Done<void>>(&next)) {
      run.result = std::move(done->result);
      return run;
    }
  }
  ADD_FAILURE() << "the exchange did not end";
  return run;
}

TEST(XmppExchange, StartTlsPlainBindSessionAndMessages) {
  const auto run =
      drive(settings({{"bob@example.org", "chat"}, {"room@muc.example.org", "groupchat"}}),
            {standard}, 7);
  ASSERT_TRUE(run.result) << run.error();
  const std::string open =
      "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' xml:lang='en' version='1.0'>";
  const std::vector<std::string> expected = {
      open,
      "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>",
      "STARTTLS",
      open,
      "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
          tw::base64_encode(std::string("\0user\0secret-pass", 17)) + "</auth>",
      open,
      "<iq type='set' id='tidewing1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'></bind></iq>",
      "<iq type='set' id='tidewing2'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
      "<presence/>",
      "<message to='bob@example.org' type='chat'><body>hello &amp; &lt;bye&gt;</body></message>",
      "<presence to='room@muc.example.org/notifier'><x "
      "xmlns='http://jabber.org/protocol/muc'/></presence>",
      "<message to='room@muc.example.org' type='groupchat'><body>hello &amp; "
      "&lt;bye&gt;</body></message>",
      "</stream:stream>",
  };
  EXPECT_EQ(run.writes, expected);
}

TEST(XmppExchange, ServerAnswersToOutcomes) {
  auto with = [](std::function<std::string(const std::string&, int)> override) {
    return Server{[override](const std::string& w, int n) {
      std::string answer = override(w, n);
      return answer == "-" ? standard(w, n) : answer;
    }};
  };
  const struct {
    const char* name;
    Server server;
    std::string error;  // empty: delivered
    std::string must_write = {};
    std::string must_not_write = {};
  } cases[] = {
      {"bind conflict", with([](const std::string& w, int) -> std::string {
         return w.find("<bind") != std::string::npos
                    ? "<iq type='error' id='tidewing1'><error type='cancel'><conflict "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
                    : "-";
       }),
       "XMPP resource binding failed: conflict"},
      {"session failure", with([](const std::string& w, int) -> std::string {
         return w.find("<session") != std::string::npos ? "<iq type='error' id='tidewing2'/>" : "-";
       }),
       "XMPP session failed: unknown"},
      {"optional session skipped", with([](const std::string& w, int n) -> std::string {
         return w.starts_with("<?xml") && n == 3
                    ? kHeader +
                          "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                          "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/>"
                          "</session></stream:features>"
                    : "-";
       }),
       "", "<presence/>", "<session"},
      {"STARTTLS refused", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<starttls") ? "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                                           : "-";
       }),
       "XMPP: the server refused STARTTLS"},
      {"bytes after proceed", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<starttls")
                    ? "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><message/>"
                    : "-";
       }),
       "XMPP: unexpected data after STARTTLS proceed"},
      {"no STARTTLS offered", with([](const std::string& w, int n) -> std::string {
         return w.starts_with("<?xml") && n == 1 ? kHeader + kPlain : "-";
       }),
       "XMPP: the server does not offer STARTTLS", "", "<auth"},
      {"stream error", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<auth")
                    ? "<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                      "</stream:error>"
                    : "-";
       }),
       "XMPP stream error: not-authorized"},
      {"wrong password", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<auth")
                    ? "<failure "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"
                    : "-";
       }),
       "XMPP authentication failed: not-authorized"},
      {"server closes the stream before us", with([](const std::string& w, int) -> std::string {
         return w.find("<session") != std::string::npos ? "</stream:stream>" : "-";
       }),
       "XMPP: server closed the stream"},
      {"server closes the stream before our messages go out",
       with([](const std::string& w, int) -> std::string {
         return w.find("<session") != std::string::npos
                    ? "<iq type='result' id='tidewing2'/></stream:stream>"
                    : "-";
       }),
       "XMPP: server closed the stream", "", "<message"},
      {"connection ends after our close", with([](const std::string& w, int) -> std::string {
         return w == "</stream:stream>" ? "" : "-";
       }),
       ""},
      {"connection ends early", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<auth") ? "" : "-";
       }),
       "XMPP connection closed"},
      {"no stream opened", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<?xml") ? "<message/>" : "-";
       }),
       "XMPP: unexpected markup"},
      {"malformed answer", with([](const std::string& w, int) -> std::string {
         return w.starts_with("<auth") ? "<success></failure>" : "-";
       }),
       "XMPP: malformed XML: end tag failure does not close success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drive(settings({{"bob@example.org", "chat"}}), c.server);
    EXPECT_EQ(run.error(), c.error);
    if (!c.must_write.empty()) {
      EXPECT_TRUE(run.wrote(c.must_write));
    }
    if (!c.must_not_write.empty()) {
      EXPECT_FALSE(run.wrote(c.must_not_write));
    }
  }
}

TEST(XmppExchange, BouncedRoomJoinFailsButOtherTargetsGetTheMessage) {
  const Server server{[](const std::string& w, int n) -> std::string {
    if (w.starts_with("<presence to='closed@muc.example.org/"))
      return "<presence from='closed@muc.example.org/notifier' type='error'><x "
             "xmlns='http://jabber.org/protocol/muc'/><error type='auth'><registration-required "
             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>";
    return standard(w, n);
  }};
  const auto run = drive(
      settings({{"closed@muc.example.org", "groupchat"}, {"zoe@example.org", "chat"}}), server);
  EXPECT_EQ(run.error(), "XMPP: could not join closed@muc.example.org: registration-required");
  EXPECT_FALSE(run.wrote("type='groupchat'"));
  EXPECT_TRUE(run.wrote("<message to='zoe@example.org' type='chat'>"));
  EXPECT_EQ(run.writes.back(), "</stream:stream>");
}

TEST(XmppExchange, SubjectRosterOwnJidAndResource) {
  auto s = settings();
  s.jid = "user@example.org/desk";
  s.title = "Title <1>";
  s.roster = true;
  const auto run = drive(s, {standard});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_TRUE(
      run.wrote("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>desk</resource></bind>"));
  EXPECT_TRUE(run.wrote("<iq type='get' id='tidewing3'><query xmlns='jabber:iq:roster'/></iq>"));
  EXPECT_TRUE(
      run.wrote("<message to='user@example.org/desk' type='chat'><subject>Title &lt;1&gt;"
                "</subject><body>hello &amp; &lt;bye&gt;</body></message>"));
}

TEST(XmppExchange, ScramOverDirectTlsAsksForChannelBindingThenFallsBack) {
  auto s = settings();
  s.mode = x::XmppMode::Tls;
  const Server server{[](const std::string& w, int n) -> std::string {
    if (w.starts_with("<?xml") && n == 1)
      return kHeader +
             "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
             "<mechanism>SCRAM-SHA-1-PLUS</mechanism><mechanism>SCRAM-SHA-1</mechanism>"
             "</mechanisms></stream:features>";
    if (w.starts_with("<auth"))
      return "<failure "
             "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><temporary-auth-failure/></failure>";
    return standard(w, n);
  }};
  const auto run = drive(s, server);
  EXPECT_EQ(run.error(), "XMPP authentication failed: temporary-auth-failure");
  ASSERT_GE(run.writes.size(), 3u);
  EXPECT_EQ(run.writes[1], "BINDING");
  EXPECT_NE(run.writes[2].find("mechanism='SCRAM-SHA-1'"), std::string::npos) << run.writes[2];
  EXPECT_FALSE(run.wrote("STARTTLS"));
}

}  // namespace

}  // namespace xmpp_exchange_test
