// The XMPP service against prosody on loopback: STARTTLS and direct TLS, SCRAM with and without
// channel binding, chat and group-chat messages received by a second account (slixmpp), a
// wrong password, a members-only room and certificate verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "core/notifier.hpp"
#include "http/runtime/platform.hpp"
#include "support/notify_harness.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace xmpp_prosody_test {

namespace tw = tidewing;
namespace t = tidewing::test;
using namespace std::chrono_literals;

namespace {

// alice() puts this into a URL without escaping it, so it has to stay free of characters such as
// "@", "/", ":" or "%" that a URL reads specially.
constexpr const char* kAlicePassword = "alice-Pa55word";
constexpr const char* kBobPassword = "bob-Pa55word";

// One prosody for the whole program, with accounts alice and bob, an open room service
// (conference.localhost) and one whose new rooms are members-only (private.localhost).
struct Prosody {
  t::TempDir dir;
  // Both ports are chosen before the constructor body runs, because the configuration file, the
  // wait for startup and the tests' URLs must all agree on them.
  std::uint16_t port = t::free_port();
  std::uint16_t tls_port = t::free_port();
  // Declared after dir, so it is destroyed first: the server is gone before its data directory is.
  std::unique_ptr<t::Process> proc;
  // Stays false when a tool or the test CA is missing, or when either port does not open.
  // NEED_PROSODY turns that into a test failure.
  bool ready = false;

  Prosody() {
    t::TestCa* ca = t::test_ca();
    if (!ca || !t::have("prosody") || !t::have("prosodyctl")) return;
    // One certificate covers all three names. It is copied below once per host, since prosody
    // looks in its certificates directory for files named after the host it serves.
    const std::string stem =
        ca->issue("prosody", {"localhost", "conference.localhost", "private.localhost"});
    std::filesystem::create_directories(dir.file("data"));
    std::filesystem::create_directories(dir.file("certs"));
    for (const char* host : {"localhost", "conference.localhost", "private.localhost"}) {
      std::filesystem::copy_file(stem + ".crt", dir.file("certs/") + host + ".crt");
      std::filesystem::copy_file(stem + ".key", dir.file("certs/") + host + ".key");
    }
    const std::string config = dir.file("prosody.cfg.lua");
    // Only the two client ports are opened, both on loopback; server-to-server and HTTP ports are
    // emptied. Room locking is off so that a room created by bob's join admits others at once
    // instead of waiting for its owner to configure it. On private.localhost a new room is
    // members-only, so alice, who is not a member, is turned away.
    t::write_file(config, "pidfile = \"" + dir.file("prosody.pid") +
                              "\"\n"
                              "data_path = \"" +
                              dir.file("data") +
                              "\"\n"
                              "log = { debug = \"" +
                              dir.file("prosody.log") +
                              "\" }\n"
                              "run_as_root = true\n"
                              "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", "
                              "\"ping\", \"posix\" }\n"
                              "modules_disabled = { \"s2s\" }\n"
                              "c2s_ports = { " +
                              std::to_string(port) +
                              " }\n"
                              "c2s_interfaces = { \"127.0.0.1\" }\n"
                              "c2s_direct_tls_ports = { " +
                              std::to_string(tls_port) +
                              " }\n"
                              "c2s_direct_tls_interfaces = { \"127.0.0.1\" }\n"
                              "s2s_ports = {}\nhttp_ports = {}\nhttps_ports = {}\n"
                              "c2s_require_encryption = false\n"
                              "authentication = \"internal_hashed\"\n"
                              "certificates = \"" +
                              dir.file("certs") +
                              "\"\n"
                              "VirtualHost \"localhost\"\n"
                              "Component \"conference.localhost\" \"muc\"\n"
                              "  muc_room_locking = false\n"
                              "Component \"private.localhost\" \"muc\"\n"
                              "  muc_room_locking = false\n"
                              "  muc_room_default_members_only = true\n");
    // The accounts are written through the same configuration file, and so into the same
    // data_path, before the server starts and reads them.
    for (const auto& [user, password] : {std::pair{"alice", kAlicePassword}, {"bob", kBobPassword}})
      t::run({"prosodyctl", "--config", config, "register", user, "localhost", password});
    // With -F prosody stays in the foreground, so the process held here is the server itself and
    // not a parent that has already exited.
    proc = std::make_unique<t::Process>(
        std::vector<std::string>{"prosody", "--config", config, "-F"}, dir.file("stdout.log"));
    ready = proc->wait_port(port) && proc->wait_port(tls_port);
  }
};

// Started on first use, so that the program's other tests do not wait for it; stopped when the
// program ends.
Prosody* prosody() {
  // The static is built once, on the first call, and its outcome is kept: if startup failed, later
  // tests see the same ready == false and no second attempt is made.
  static Prosody server;
  return &server;
}

// The peer checks come before prosody() is first called. ASSERT_TRUE returns from the enclosing
// function, so the macro belongs directly in a test body, ahead of any Bob or Live that needs the
// server's ports.
#define NEED_PROSODY()                                        \
  do {                                                        \
    NEED_PEER("prosody");                                     \
    NEED_PEER("openssl");                                     \
    NEED_PEER(t::kPython);                                    \
    ASSERT_TRUE(prosody()->ready) << "prosody did not start"; \
  } while (0)

// bob, logged in with slixmpp, in the given rooms; the lines of what he received.
struct Bob {
  t::TempDir dir;
  std::unique_ptr<t::Process> proc;
  bool ready = false;

  // Reads the server's port, so NEED_PROSODY has to come first. The rooms argument is passed even
  // when empty, which keeps the output path in its place as the last argument.
  explicit Bob(const std::string& rooms = "") {
    proc = std::make_unique<t::Process>(
        std::vector<std::string>{t::kPython, t::source_dir() + "/tests/socket/xmpp_receiver.py",
                                 "bob@localhost", kBobPassword, "127.0.0.1",
                                 std::to_string(prosody()->port), rooms, dir.file("got.txt")},
        dir.file("receiver.log"));
    // The script reports "ready" in the same file as the messages, so lines() includes that entry
    // too.
    ready = wait_for("ready");
  }
  // Rereads the whole file on each call. A last line still being written is returned as it stands;
  // wait_for copes because it compares complete lines and polls again.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(t::read_file(dir.file("got.txt")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Matches a whole line exactly, polling every 50 ms. The steady clock keeps the limit unaffected
  // by changes to the system time. A limit of zero returns false without reading the file.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 15s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto got = lines();
      if (std::find(got.begin(), got.end(), line) != got.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() const { return t::read_file(dir.file("receiver.log")); }
};

// The member order matters: the platform is built from the runtime and the notifier from the
// platform, and destruction runs in reverse. The log scope comes last, so capturing ends before
// the sink and the notifier go away.
struct Live {
  tw::runtime::Runtime runtime{2};
  tw::PlatformHandle platform = tw::runtime::new_platform(runtime);
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  std::shared_ptr<tw::log::CapturingSink> sink = std::make_shared<tw::log::CapturingSink>();
  tw::log::ScopedSink scope{sink};

  Live() { notifier.asset.storage_mode = tw::StoreMode::Memory; }
  // One notification to `url`; the error texts of its outcomes ("" when delivered).
  std::string send(const std::string& url, const std::string& body) {
    // The target stays in the notifier, so a second send on the same Live would also go to the
    // first URL. Tests that try several URLs therefore make a Live for each.
    auto added = tw::add_target_url(notifier, url);
    // The prefix tells a URL that was rejected outright from a delivery that failed.
    if (!added) return "refused: " + added.error().display();
    const auto results =
        runtime.run_blocking(tw::run_notify_async(notifier, t::text_notification(body)));
    std::string errors;
    // Error texts are joined without a separator, so a test that expects one exact message also
    // proves that no other outcome failed. An empty string alone says only that no error was
    // reported, which is why the tests also wait for bob's copy.
    for (const auto& r : results) {
      for (const auto& o : r.last_outcomes) {
        if (o.error) errors += o.error->display();
      }
    }
    return errors;
  }
  std::string mechanism() const {
    for (const auto& m : sink->messages(tw::log::Level::Debug)) {
      // 26 is the length of the prefix, which leaves just the mechanism. The first match wins, so
      // this describes the first login made on this Live.
      if (m.starts_with("XMPP: authenticating with ")) return m.substr(26);
    }
    return "(none logged)";
  }
};

std::string alice(const std::string& path_and_query, std::uint16_t port = 0,
                  const std::string& password = kAlicePassword) {
  return "xmpp://alice:" + password +
         "@localhost:" + std::to_string(port ? port : prosody()->port) + path_and_query;
}

TEST(Prosody, ChatOverStartTlsWithTheBestScram) {
  NEED_PROSODY();
  Bob bob;
  ASSERT_TRUE(bob.ready) << bob.log();
  Live live;
  // scramplus=no rules out channel binding, which makes the mechanism checked below predictable.
  // The "&" and "<" must be escaped on the wire and reach bob as the same text.
  EXPECT_EQ(live.send(alice("/bob?scramplus=no"), "over starttls & <scram>"), "");
  EXPECT_TRUE(bob.wait_for("chat|alice@localhost|over starttls & <scram>"))
      << bob.log() << ::testing::PrintToString(bob.lines());
  // The internal_hashed accounts store SCRAM-SHA-1 keys by default, so this is the strongest
  // mechanism the server can offer here.
  EXPECT_EQ(live.mechanism(), "SCRAM-SHA-1 (no channel binding)");
}

TEST(Prosody, DirectTlsWithChannelBindingWhenOffered) {
  NEED_PROSODY();
  Bob bob;
  ASSERT_TRUE(bob.ready) << bob.log();
  Live live;
  EXPECT_EQ(live.send(alice("/bob?mode=tls", prosody()->tls_port), "over direct tls"), "");
  EXPECT_TRUE(bob.wait_for("chat|alice@localhost|over direct tls"))
      << bob.log() << ::testing::PrintToString(bob.lines());
  // Which mechanism and binding the server let us use.
  std::cout << "[ prosody  ] authenticated with " << live.mechanism() << "\n";
  // Only the family is checked, because the hash and the binding depend on what the installed
  // server and TLS library offer.
  EXPECT_TRUE(live.mechanism().starts_with("SCRAM-SHA-")) << live.mechanism();
}

TEST(Prosody, GroupChatToAnOpenRoom) {
  NEED_PROSODY();
  Bob bob("lobby@conference.localhost");
  ASSERT_TRUE(bob.ready) << bob.log();
  Live live;
  // %23 is "#", which marks a room and would start the URL's fragment if left bare; %40 is the "@"
  // within the room's address.
  EXPECT_EQ(live.send(alice("/%23lobby%40conference.localhost"), "to the room"), "");
  EXPECT_TRUE(bob.wait_for("groupchat|lobby@conference.localhost|to the room"))
      << bob.log() << ::testing::PrintToString(bob.lines());
}

TEST(Prosody, MembersOnlyRoomFailsWhileTheChatTargetGetsItsMessage) {
  NEED_PROSODY();
  Bob bob("closed@private.localhost");
  ASSERT_TRUE(bob.ready) << bob.log();
  Live live;
  // One URL names two targets, the room and bob. The exact text shows that only the room failed
  // and that the refusal did not stop the chat message.
  EXPECT_EQ(live.send(alice("/%23closed%40private.localhost/bob"), "members only"),
            "service error: XMPP: could not join closed@private.localhost: registration-required");
  EXPECT_TRUE(bob.wait_for("chat|alice@localhost|members only"))
      << bob.log() << ::testing::PrintToString(bob.lines());
  const auto got = bob.lines();
  // Counted only after the chat message has arrived, so the list is not examined before anything
  // could have been delivered.
  EXPECT_EQ(std::count(got.begin(), got.end(), "groupchat|closed@private.localhost|members only"),
            0);
}

TEST(Prosody, WrongPasswordAndCertificateVerification) {
  NEED_PROSODY();
  Live live;
  EXPECT_EQ(live.send(alice("/bob", 0, "not-the-password"), "never"),
            "service error: XMPP authentication failed: not-authorized");
  // Connecting by address: the certificate names localhost, so only verify=no gets through.
  Live checked;
  // Any error will do, since the wording of a failed verification comes from the TLS library.
  EXPECT_NE(checked.send(alice("/bob?mode=tls&xmpp=127.0.0.1", prosody()->tls_port), "x"), "");
  Bob bob;
  ASSERT_TRUE(bob.ready) << bob.log();
  Live unchecked;
  EXPECT_EQ(unchecked.send(alice("/bob?mode=tls&xmpp=127.0.0.1&verify=no", prosody()->tls_port),
                           "unverified"),
            "");
  EXPECT_TRUE(bob.wait_for("chat|alice@localhost|unverified"))
      << bob.log() << ::testing::PrintToString(bob.lines());
}

}  // namespace

}  // namespace xmpp_prosody_test
