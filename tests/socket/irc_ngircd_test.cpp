// The IRC service against ngircd on loopback, through the real platform: a second client
// (irc_client.py) joins channels or holds a nickname and records the PRIVMSG lines it gets.
// One ngircd is open (plain and TLS ports), one asks every client for the server password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "live.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace irc_ngircd_test {

namespace tw = tidewing;
namespace t = tidewing::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerPassword = "user:pass";

struct Ngircd {
  t::TempDir dir;
  std::uint16_t port = t::free_port();
  std::uint16_t tls_port = t::free_port();
  std::unique_ptr<t::Process> proc;
  bool ready = false;

  Ngircd(const std::string& name, const std::string& password, bool tls) {
    t::TestCa* ca = tls ? t::test_ca() : nullptr;
    if (!t::have("ngircd") || (tls && !ca)) return;
    std::string config = "[Global]\nName = " + name +
                         "\nInfo = tests\nAdminInfo1 = tests\nAdminInfo2 = tests\n"
                         "AdminEMail = root@localhost\nListen = 127.0.0.1\nPorts = " +
                         std::to_string(port) +
                         "\nMotdPhrase = tests\nPidFile = " + dir.file("ngircd.pid") + "\n";
    if (!password.empty()) config += "Password = " + password + "\n";
    config += "[Options]\nDNS = no\nIdent = no\nPAM = no\n";
    if (tls) {
      const std::string stem = ca->issue("ngircd-" + name, {"localhost", "IP:127.0.0.1"});
      config += "[SSL]\nPorts = " + std::to_string(tls_port) + "\nCertFile = " + stem +
                ".crt\nKeyFile = " + stem + ".key\n";
    }
    // A keyed channel, and one that takes messages from outside.
    config +=
        "[Channel]\nName = #keyed\nModes = +tnk sesame\n[Channel]\nName = #open\nModes = +t\n";
    t::write_file(dir.file("ngircd.conf"), config);
    proc = std::make_unique<t::Process>(
        std::vector<std::string>{"ngircd", "-n", "-f", dir.file("ngircd.conf")},
        dir.file("ngircd.log"));
    ready = proc->wait_port(port) && (!tls || proc->wait_port(tls_port));
  }
};

// Started on first use, so that the program's other tests do not wait for them; stopped when
// the program ends.
Ngircd& open_server() {
  static Ngircd server("open.test", "", true);
  return server;
}
Ngircd& locked_server() {
  static Ngircd server("locked.test", kServerPassword, false);
  return server;
}

#define NEED_NGIRCD()                                                                   \
  do {                                                                                  \
    NEED_PEER("ngircd");                                                                \
    NEED_PEER("openssl");                                                               \
    NEED_PEER(t::kPython);                                                              \
    ASSERT_TRUE(open_server().ready&& locked_server().ready) << "ngircd did not start"; \
  } while (0)

// A second client under `nick`, in `channels` ("#a,#b:key"); what it received.
struct Receiver {
  t::TempDir dir;
  std::unique_ptr<t::Process> proc;
  bool ready = false;

  Receiver(const Ngircd& server, const std::string& nick, const std::string& channels = "",
           const std::string& password = "") {
    std::vector<std::string> argv = {t::kPython,
                                     t::source_dir() + "/tests/socket/irc_client.py",
                                     std::to_string(server.port),
                                     nick,
                                     channels,
                                     dir.file("got.txt")};
    if (!password.empty()) argv.push_back(password);
    proc = std::make_unique<t::Process>(std::move(argv), dir.file("client.log"));
    ready = t::wait_lines(dir.file("got.txt"), 1, 10s) == std::vector<std::string>{"ready"};
  }
  // The PRIVMSG lines ("sender|target|text"), once `count` of them arrived.
  std::vector<std::string> messages(std::size_t count) const {
    auto got = t::wait_lines(dir.file("got.txt"), count + 1);
    got.erase(got.begin());
    return got;
  }
  std::string log() const { return t::read_file(dir.file("client.log")); }
};

std::string open_url(const std::string& path_and_query, bool tls = false) {
  return std::string(tls ? "ircs" : "irc") +
         "://127.0.0.1:" + std::to_string(tls ? open_server().tls_port : open_server().port) +
         path_and_query;
}

TEST(Ngircd, ChannelsKeysUsersAndMessageLines) {
  NEED_NGIRCD();
  Receiver watcher(open_server(), "watcher", "#ops,#keyed:sesame");
  ASSERT_TRUE(watcher.ready) << watcher.log();
  t::LiveNotifier live;
  // Of two keys for one channel the later (in target order) wins.
  EXPECT_EQ(live.send(open_url("/%23ops/%23keyed:aaa/%23keyed:sesame/@watcher?nick=tidebot"),
                      "first\n \nsecond"),
            "");
  EXPECT_EQ(watcher.messages(6),
            (std::vector<std::string>{"tidebot|#keyed|first", "tidebot|#keyed|second",
                                      "tidebot|#ops|first", "tidebot|#ops|second",
                                      "tidebot|watcher|first", "tidebot|watcher|second"}));
}

TEST(Ngircd, UsersOnlyAndChannelsWithoutJoining) {
  NEED_NGIRCD();
  Receiver watcher(open_server(), "watcher2", "#open");
  ASSERT_TRUE(watcher.ready) << watcher.log();
  EXPECT_EQ(t::LiveNotifier().send(open_url("/watcher2?nick=direct"), "to a user"), "");
  EXPECT_EQ(t::LiveNotifier().send(open_url("/%23open?nick=outside&join=no"), "from outside"), "");
  EXPECT_EQ(watcher.messages(2),
            (std::vector<std::string>{"direct|watcher2|to a user", "outside|#open|from outside"}));
}

TEST(Ngircd, NicknameInUseIsRetriedOnce) {
  NEED_NGIRCD();
  Receiver taken(open_server(), "taken");
  ASSERT_TRUE(taken.ready) << taken.log();
  t::LiveNotifier live;
  EXPECT_EQ(live.send(open_url("/@taken?nick=taken"), "despite the clash"), "");
  const auto got = taken.messages(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string sender = got[0].substr(0, got[0].find('|'));
  EXPECT_LE(sender.size(), 9u);
  EXPECT_TRUE(sender.ends_with("1")) << sender;
  EXPECT_TRUE(got[0].ends_with("|taken|despite the clash")) << got[0];
}

TEST(Ngircd, TlsWithTheTestCa) {
  NEED_NGIRCD();
  Receiver watcher(open_server(), "watcher3");
  ASSERT_TRUE(watcher.ready) << watcher.log();
  t::LiveNotifier live;
  EXPECT_EQ(live.send(open_url("/watcher3?nick=tlsbot", true), "over tls"), "");
  EXPECT_EQ(watcher.messages(1), std::vector<std::string>{"tlsbot|watcher3|over tls"});
}

TEST(Ngircd, ServerPasswordAndZncMode) {
  NEED_NGIRCD();
  Receiver watcher(locked_server(), "watcher4", "", kServerPassword);
  ASSERT_TRUE(watcher.ready) << watcher.log();
  const std::string base = "127.0.0.1:" + std::to_string(locked_server().port);
  EXPECT_EQ(t::LiveNotifier().send("irc://bot:user%3Apass@" + base + "/watcher4?nick=srvbot",
                                   "server mode"),
            "");
  EXPECT_EQ(t::LiveNotifier().send("irc://user:pass@" + base + "/watcher4?nick=zncbot&mode=znc",
                                   "znc mode"),
            "");
  EXPECT_EQ(t::LiveNotifier().send("irc://" + base + "/watcher4?nick=nopass", "refused"),
            "transport error: IRC registration timeout");
  EXPECT_EQ(watcher.messages(2),
            (std::vector<std::string>{"srvbot|watcher4|server mode", "zncbot|watcher4|znc mode"}));
}

TEST(Ngircd, NickServIdentification) {
  NEED_NGIRCD();
  Receiver nickserv(open_server(), "NickServ");
  ASSERT_TRUE(nickserv.ready) << nickserv.log();
  t::LiveNotifier live;
  EXPECT_EQ(live.send("irc://bot:Ns-Pa55@127.0.0.1:" + std::to_string(open_server().port) +
                          "/watcher5?nick=nsbot&mode=nickserv",
                      "hello"),
            "");
  const auto got = nickserv.messages(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "nsbot|NickServ|IDENTIFY Ns-Pa55");
}

}  // namespace

}  // namespace irc_ngircd_test
