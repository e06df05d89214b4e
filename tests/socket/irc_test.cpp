// The IRC service: URLs to records (and the refusals of line breaks), the settings a message
// gives the exchange, and the exchange against scripted servers.
#include <gtest/gtest.h>

#include "base/warnings.hpp"
#include "core/asset.hpp"
#include "core/url.hpp"
#include "error_text.hpp"
#include "scripted.hpp"
#include "services/socket/irc/mod.hpp"
#include "support/recording_platform.hpp"

namespace irc_test {

namespace tw = tidewing;
namespace irc = tidewing::services::irc;

namespace {

tw::Result<irc::Irc> parse(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(url));
  return irc::parse_irc_url(*parsed);
}

TEST(IrcUrl, RecordsFromUrls) {
  using C = std::vector<irc::IrcRecipient>;
  using U = std::vector<std::string>;
  const struct {
    std::string url;
    std::uint16_t port;
    bool secure;
    irc::IrcMode mode;
    C channels;
    U users;
    std::string nickname;
  } cases[] = {
      {"irc://example.org/%23ops/@bob/carol", 6667, false, irc::IrcMode::Server,
       C{{"ops", std::nullopt}}, U{"bob", "carol"}, ""},
      {"ircs://bot@example.org/%23ops", 6697, true, irc::IrcMode::Server, C{{"ops", std::nullopt}},
       U{}, "bot"},
      {"irc://bot@example.org:7000/%23a:k1?to=%23a:k2,%23b&nick=%20robot%20", 7000, false,
       irc::IrcMode::Server, C{{"a", "k2"}, {"b", std::nullopt}}, U{}, "robot"},
      {"irc://example.org/%23a:k1/%23a", 6667, false, irc::IrcMode::Server, C{{"a", "k1"}}, U{},
       ""},
      {"irc://irc.libera.chat/%23ops", 6697, true, irc::IrcMode::NickServ, C{{"ops", std::nullopt}},
       U{}, ""},
      {"irc://irc.oftc.net/%23ops?mode=Z", 6697, true, irc::IrcMode::Znc, C{{"ops", std::nullopt}},
       U{}, ""},
      {"ircs://irc.efnet.org/%23ops", 6667, false, irc::IrcMode::Server, C{{"ops", std::nullopt}},
       U{}, ""},
      {"irc://libera.chat/%23ops", 6667, false, irc::IrcMode::Server, C{{"ops", std::nullopt}}, U{},
       ""},
      {"irc://irc.libera.chat:6667/%23ops?mode=none", 6667, false, irc::IrcMode::None,
       C{{"ops", std::nullopt}}, U{}, ""},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().display();
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->secure, c.secure) << c.url;
    EXPECT_EQ(got->mode, c.mode) << c.url;
    EXPECT_EQ(got->channels, c.channels) << c.url;
    EXPECT_EQ(got->users, c.users) << c.url;
    EXPECT_EQ(got->nickname, c.nickname) << c.url;
  }
  auto full = parse("irc://bot:Pa55-irc@example.org/%23ops?join=no&name=%20Real%20Name%20");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->join);
  EXPECT_EQ(full->fullname, "Real Name");
  EXPECT_EQ(full->debug().find("Pa55-irc"), std::string::npos) << full->debug();
}

TEST(IrcUrl, RefusalsAndDroppedTargets) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"irc://example.org/%23ops?mode=bouncer",
       "The IRC auth mode specified (bouncer) is invalid."},
      {"irc://example.org/%23ops?nick=bot%0D%0APRIVMSG", "The IRC nickname specified is invalid."},
      {"irc://example.org/%23ops?nick=my%20bot", "The IRC nickname specified is invalid."},
      {"irc://example.org/%23ops?nick=:bot", "The IRC nickname specified is invalid."},
      {"irc://bot%0Ax@example.org/%23ops", "The IRC user specified is invalid."},
      {"irc://bot:pw%0D%0AQUIT@example.org/%23ops", "The IRC password specified is invalid."},
      {"irc://bot:pw%00@example.org/%23ops", "The IRC password specified is invalid."},
      {"irc://bot@example.org/%23ops?name=a%0Ab", "The IRC name specified is invalid."},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(tw::test::error_text(got.error()), c.error) << c.url;
  }
  auto warnings = std::make_shared<tw::WarningsList>();
  const auto previous = tw::install_warnings(warnings);
  auto dropped = parse("irc://example.org/%23ops/a@b");
  tw::restore_warnings(previous);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(warnings->take(), std::vector<std::string>{"Dropped invalid IRC target (a@b)."});
}

TEST(IrcPlan, SettingsByModeAndMessageLines) {
  tw::Asset asset = tw::default_asset();
  asset.app_id = "Tidewing";
  asset.app_desc = "Tidewing\r\nQUIT :injected";
  auto env = std::make_shared<tw::test::FakeEnv>();
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, env};
  tw::PreparedMessage message;
  message.body = "first\r\n \r\nsecond  \nthird";
  const struct {
    std::string url;
    std::optional<std::string> pass;
    std::optional<std::string> nickserv;
    bool znc;
  } cases[] = {
      {"irc://u:pw@example.org/%23a", "pw", std::nullopt, false},
      {"irc://u:@example.org/%23a", std::nullopt, std::nullopt, false},
      {"irc://u:pw@example.org/%23a?mode=znc", "u:pw", std::nullopt, true},
      {"irc://example.org/%23a?mode=znc", ":", std::nullopt, true},
      {"irc://u:pw@example.org/%23a?mode=nickserv", std::nullopt, "pw", false},
      {"irc://u:pw@example.org/%23a?mode=none", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto record = parse(c.url);
    ASSERT_TRUE(record) << c.url;
    const auto s = irc::irc_settings(*record, message, context);
    EXPECT_EQ(s.pass ? std::optional(s.pass->expose()) : std::nullopt, c.pass) << c.url;
    EXPECT_EQ(s.nickserv ? std::optional(s.nickserv->expose()) : std::nullopt, c.nickserv) << c.url;
    EXPECT_EQ(s.znc, c.znc) << c.url;
  }
  auto record = parse("irc://example.org/%23a?join=no");
  ASSERT_TRUE(record);
  const tw::SendContext fresh{asset, nullptr, nullptr,
                              {},    {},      std::make_shared<tw::test::FakeEnv>()};
  const auto s = irc::irc_settings(*record, message, fresh);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"first", "second  ", "third"}));
  EXPECT_EQ(s.nickname, "tidewiabc");
  EXPECT_EQ(s.fullname, "Tidewing  QUIT :injected");
  EXPECT_EQ(s.quit, s.fullname);
  ASSERT_EQ(s.channels.size(), 1u);
  EXPECT_EQ(s.channels[0].name, "#a");
  EXPECT_FALSE(s.channels[0].join);
  message.title = "Title";
  message.body = "body";
  EXPECT_EQ(irc::irc_settings(*record, message, fresh).lines,
            std::vector<std::string>{"Title body"});
}

TEST(IrcNickname, LengthBaseAndRetryNumber) {
  tw::test::FakeEnv env;  // random bytes 0, 1, 2, ...
  EXPECT_EQ(irc::make_irc_nickname(" TideWing-App", 0, env), "tidewabcd");
  for (unsigned number : {1u, 2u, 3u}) {
    const std::string nick = irc::make_irc_nickname("Tidewing", number, env);
    EXPECT_LE(nick.size(), 9u) << nick;
    EXPECT_TRUE(nick.ends_with(std::to_string(number))) << nick;
    EXPECT_TRUE(nick.starts_with("tidewi")) << nick;
  }
  EXPECT_EQ(irc::make_irc_nickname("ab", 0, env).size(), 9u);
}

TEST(IrcLine, Parsing) {
  const auto numeric = irc::parse_irc_line(":irc.test 366 bob #ops :End of NAMES list\r\n");
  EXPECT_EQ(numeric.command, "366");
  EXPECT_EQ(numeric.params, (std::vector<std::string>{"bob", "#ops"}));
  EXPECT_EQ(numeric.trailing, "End of NAMES list");
  const auto ping = irc::parse_irc_line("PING :");
  EXPECT_EQ(ping.command, "PING");
  EXPECT_EQ(ping.trailing, "");
  const auto bare = irc::parse_irc_line(":only-a-prefix");
  EXPECT_EQ(bare.command, "");
  EXPECT_FALSE(bare.trailing);
}

// ---- the exchange against a scripted server ----

irc::IrcExchangeSettings settings(std::vector<irc::IrcChannel> channels,
                                  std::vector<std::string> users = {}) {
  irc::IrcExchangeSettings s;
  s.nickname = "notifier";
  s.fullname = "Tidewing Notifications";
  s.nickname_base = "tidewing";
  s.channels = std::move(channels);
  s.users = std::move(users);
  s.lines = {"line one", "line two"};
  s.quit = "bye";
  s.env = std::make_shared<tw::test::FakeEnv>();
  return s;
}

// A server that welcomes every registration and confirms every join with 366.
std::string welcoming(const std::string& write) {
  std::string out;
  std::size_t pos = 0;
  while (pos < write.size()) {
    const auto end = write.find("\r\n", pos);
    const std::string line = write.substr(pos, end - pos);
    pos = end + 2;
    if (line.starts_with("USER ")) out += ":irc.test 001 notifier :Welcome\r\n";
    if (line.starts_with("JOIN ")) {
      const std::string name = line.substr(5, line.find(' ', 5) - 5);
      out += ":irc.test 353 notifier = " + name + " :notifier\r\n:irc.test 366 notifier " + name +
             " :End of NAMES list\r\n";
    }
  }
  return out;
}

tw::test::ScriptRun drive(irc::IrcExchangeSettings s, tw::test::Script script) {
  irc::IrcExchange exchange(std::move(s));
  return tw::test::drive_script(exchange, script);
}

TEST(IrcExchange, RegistersJoinsSendsAndQuits) {
  auto s = settings(
      {{"#ops", std::nullopt, true}, {"#keyed", "sesame", true}, {"#nojoin", {}, false}}, {"@bob"});
  s.pass = tw::Secret("srvpass");
  const auto run = drive(std::move(s), {.answer = welcoming, .chunk = 5});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_EQ(run.stream(),
            "PASS srvpass\r\nNICK notifier\r\nUSER notifier 0 * :Tidewing Notifications\r\n"
            "JOIN #ops\r\n"
            "PRIVMSG #ops :line one\r\nPRIVMSG #ops :line two\r\nJOIN #keyed sesame\r\n"
            "PRIVMSG #keyed :line one\r\nPRIVMSG #keyed :line two\r\n"
            "PRIVMSG #nojoin :line one\r\nPRIVMSG #nojoin :line two\r\n"
            "PRIVMSG bob :line one\r\nPRIVMSG bob :line two\r\nQUIT :bye\r\n");
}

TEST(IrcExchange, ServerAnswersToOutcomes) {
  const std::string welcome = ":irc.test 001 notifier :Welcome\r\n";
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string error;  // empty: delivered
    std::vector<std::string> must_write = {};
    bool quiet = false;
  } cases[] = {
      {"four 433 answers",
       [](const std::string& w) {
         return w.find("NICK ") != std::string::npos
                    ? ":irc.test 433 * nick :Nickname already in use\r\n"
                    : std::string();
       },
       "IRC nickname is already in use",
       {"NICK tidewiab1\r\n", "NICK tidewijk2\r\n", "NICK tidewist3\r\n"}},
      {"one 432 then welcome",
       [&](const std::string& w) {
         if (w.starts_with("PASS") || w.starts_with("NICK notifier"))
           return std::string(":irc.test 432 * notifier :Erroneous nickname\r\n");
         return w.starts_with("NICK ") ? welcome + welcoming("JOIN #ops\r\n") : std::string();
       },
       "",
       {"NICK tidewiab1\r\n", "PRIVMSG #ops :line one"}},
      {"464", [](const std::string&) { return std::string(":irc.test 464 notifier :Wrong\r\n"); },
       "Password incorrect: Wrong"},
      {"465 without text",
       [](const std::string&) { return std::string(":irc.test 465 notifier\r\n"); },
       "Banned from server: notifier"},
      {"468 bare", [](const std::string&) { return std::string(":irc.test 468\r\n"); },
       "Only registered users allowed: IRC error"},
      {"never welcomed",
       [](const std::string&) { return std::string(":irc.test NOTICE * :hi\r\n"); },
       "IRC registration timeout",
       {},
       true},
      {"closed before welcome", [](const std::string&) { return std::string(); },
       "IRC registration timeout"},
      {"PING answered while registering",
       [&](const std::string& w) {
         if (w.starts_with("NICK")) return std::string("PING :tok123\r\n");
         return w.starts_with("PONG :tok123") ? welcome + welcoming("JOIN #ops\r\n")
                                              : std::string();
       },
       "",
       {"PONG :tok123\r\n"}},
      {"join refused",
       [&](const std::string& w) {
         return w.starts_with("NICK") ? welcome
                : w.starts_with("JOIN")
                    ? std::string(":irc.test 475 notifier #ops :Cannot join channel (+k)\r\n")
                    : std::string();
       },
       "Bad channel key: Cannot join channel (+k)"},
      {"366 for another channel ignored, then JOIN confirms",
       [&](const std::string& w) {
         return w.starts_with("NICK")   ? welcome
                : w.starts_with("JOIN") ? std::string(
                                              ":irc.test 366 notifier #other :End\r\n"
                                              ":notifier!n@h JOIN :#ops\r\n")
                                        : std::string();
       },
       "",
       {"PRIVMSG #ops :line one\r\n"}},
      {"443 confirms",
       [&](const std::string& w) {
         return w.starts_with("NICK") ? welcome
                : w.starts_with("JOIN")
                    ? std::string(":irc.test 443 notifier #ops :is already on channel\r\n")
                    : std::string();
       },
       "",
       {"PRIVMSG #ops :line one\r\n"}},
      {"a line without an end",
       [](const std::string& w) {
         return w.starts_with("NICK") ? std::string(20000, 'a') : std::string();
       },
       "IRC server sent a line longer than 16384 bytes"},
      {"a line of IRCv3 tags and a message (8,703 bytes) is read",
       [&](const std::string& w) {
         return w.starts_with("NICK") ? "@" + std::string(8190, 't') +
                                            " :irc.test NOTICE * :" + std::string(487, 'n') +
                                            "\r\n" + welcome + welcoming("JOIN #ops\r\n")
                                      : std::string();
       },
       "",
       {"PRIVMSG #ops :line one\r\n"}},
      {"no confirmation: sent anyway",
       [&](const std::string& w) { return w.starts_with("NICK") ? welcome : std::string(); },
       "",
       {"PRIVMSG #ops :line one\r\nPRIVMSG #ops :line two\r\nQUIT :bye\r\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drive(settings({{"#ops", std::nullopt, true}}),
                           {.answer = c.answer, .quiet_times_out = c.quiet});
    EXPECT_EQ(run.error(), c.error);
    for (const auto& part : c.must_write)
      EXPECT_NE(run.stream().find(part), std::string::npos) << part << " in " << run.stream();
    if (!c.error.empty()) {
      EXPECT_EQ(run.stream().find("PRIVMSG #ops"), std::string::npos);
    }
  }
}

TEST(IrcExchange, ZncCheckAndNickServ) {
  auto s = settings({}, {"bob"});
  s.pass = tw::Secret("user:pass");
  s.znc = true;
  s.nickserv = tw::Secret("nspass");
  const auto answered = drive(s, {.answer = [](const std::string& w) {
                                if (w.starts_with("PASS")) return std::string(":z 001 n :Hi\r\n");
                                if (w.find("PING :tidewing") != std::string::npos)
                                  return std::string("PING :ignored\r\n:z PONG z :tidewing\r\n");
                                return std::string();
                              }});
  ASSERT_TRUE(answered.result) << answered.error();
  EXPECT_EQ(answered.writes.at(1), "PRIVMSG NickServ :IDENTIFY nspass\r\nPING :tidewing\r\n");
  EXPECT_EQ(answered.stream().find("PONG"), std::string::npos);
  EXPECT_NE(answered.stream().find("PRIVMSG bob :line one\r\n"), std::string::npos);

  const auto silent =
      drive(s, {.answer = [](const std::string& w) {
              return w.starts_with("PASS") ? std::string(":z 001 n :Hi\r\n") : std::string();
            }});
  EXPECT_EQ(silent.error(), "ZNC connection check failed");
}

}  // namespace

}  // namespace irc_test
