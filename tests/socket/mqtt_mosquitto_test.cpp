// The MQTT service against mosquitto on loopback, through the real platform: every protocol
// version at every QoS received by mosquitto_sub, a retained message, a password file, TLS
// with the test CA, and the packet ids of the broker's log; and two broker faults that
// mosquitto will not commit, played by a few lines of Python.
#include <gtest/gtest.h>

#include <thread>

#include "live.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace mqtt_mosquitto_test {

namespace tw = tidewing;
namespace t = tidewing::test;
using namespace std::chrono_literals;

namespace {

struct Mosquitto {
  t::TempDir dir;
  std::uint16_t port = t::free_port();
  std::uint16_t auth_port = t::free_port();
  std::uint16_t tls_port = t::free_port();
  std::unique_ptr<t::Process> proc;
  bool ready = false;

  Mosquitto() {
    t::TestCa* ca = t::test_ca();
    if (!ca || !t::have("mosquitto") || !t::have("mosquitto_passwd")) return;
    const std::string stem = ca->issue("mosquitto", {"localhost", "IP:127.0.0.1"});
    t::run({"mosquitto_passwd", "-c", "-b", dir.file("passwd"), "user", "right-Pa55"});
    t::write_file(dir.file("mosquitto.conf"),
                  "user root\nper_listener_settings true\npersistence false\n"
                  "log_dest file " +
                      dir.file("mosquitto.log") +
                      "\nlog_type all\n"
                      "listener " +
                      std::to_string(port) +
                      " 127.0.0.1\nallow_anonymous true\n"
                      "listener " +
                      std::to_string(auth_port) +
                      " 127.0.0.1\nallow_anonymous false\n"
                      "password_file " +
                      dir.file("passwd") +
                      "\n"
                      "listener " +
                      std::to_string(tls_port) +
                      " 127.0.0.1\nallow_anonymous true\n"
                      "certfile " +
                      stem + ".crt\nkeyfile " + stem + ".key\n");
    proc = std::make_unique<t::Process>(
        std::vector<std::string>{"mosquitto", "-c", dir.file("mosquitto.conf")},
        dir.file("stdout.log"));
    ready = proc->wait_port(port) && proc->wait_port(auth_port) && proc->wait_port(tls_port);
  }
  std::string log() const { return t::read_file(dir.file("mosquitto.log")); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Started on first use, so that the program's other tests do not wait for it; stopped when the
// program ends.
Mosquitto& broker() {
  static Mosquitto server;
  return server;
}

#define NEED_MOSQUITTO()                                      \
  do {                                                        \
    NEED_PEER("mosquitto");                                   \
    NEED_PEER("mosquitto_sub");                               \
    NEED_PEER("openssl");                                     \
    ASSERT_TRUE(broker().ready) << "mosquitto did not start"; \
  } while (0)

// One mosquitto_sub for one message on `topic`, subscribed before the constructor returns
// (unless `wait_for_suback` is off, for a retained message that arrives at once).
struct Subscriber {
  t::TempDir dir;
  std::unique_ptr<t::Process> proc;
  bool ready = false;

  Subscriber(const std::string& id, const std::string& version, const std::string& topic,
             bool wait_for_suback = true) {
    proc = std::make_unique<t::Process>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                 std::to_string(broker().port), "-V", version, "-q", "2", "-i", id,
                                 "-t", topic, "-C", "1", "-W", "15"},
        dir.file("out.txt"));
    ready = !wait_for_suback || broker().wait_log("Sending SUBACK to " + id);
  }
  std::vector<std::string> received() const { return t::wait_lines(dir.file("out.txt"), 1); }
};

std::string url(const std::string& path_and_query, std::uint16_t port = 0,
                const std::string& scheme = "mqtt") {
  return scheme + "://user:right-Pa55@127.0.0.1:" + std::to_string(port ? port : broker().port) +
         path_and_query;
}

TEST(Mosquitto, EveryVersionAtEveryQos) {
  NEED_MOSQUITTO();
  const struct {
    const char* version;  // ours
    const char* sub;      // mosquitto_sub's
  } versions[] = {{"v3.1", "mqttv31"}, {"v3.1.1", "mqttv311"}, {"v5.0", "mqttv5"}};
  for (const auto& v : versions) {
    for (int qos = 0; qos <= 2; ++qos) {
      const std::string name = std::string(v.sub) + "-q" + std::to_string(qos);
      SCOPED_TRACE(name);
      Subscriber sub("sub-" + name, v.sub, "tests/" + name);
      ASSERT_TRUE(sub.ready) << broker().log();
      EXPECT_EQ(t::LiveNotifier().send(
                    url("/tests/" + name + "?version=" + v.version + "&qos=" + std::to_string(qos)),
                    "body of " + name),
                "");
      EXPECT_EQ(sub.received(), std::vector<std::string>{"body of " + name});
    }
  }
}

TEST(Mosquitto, RetainedMessageReachesALaterSubscriber) {
  NEED_MOSQUITTO();
  EXPECT_EQ(t::LiveNotifier().send(url("/tests/kept?retain=yes"), "kept for later"), "");
  Subscriber late("late", "mqttv311", "tests/kept", false);
  EXPECT_EQ(late.received(), std::vector<std::string>{"kept for later"});
}

TEST(Mosquitto, PasswordFileAndRefusalTexts) {
  NEED_MOSQUITTO();
  const std::string base = "mqtt://user:wrong-Pa55@127.0.0.1:" + std::to_string(broker().auth_port);
  EXPECT_EQ(t::LiveNotifier().send(base + "/t", "x"),
            "service error: MQTT broker refused the connection: not authorised (code 5)");
  EXPECT_EQ(t::LiveNotifier().send(base + "/t?version=v5.0", "x"),
            "service error: MQTT broker refused the connection: connection refused (code 135)");
  EXPECT_EQ(t::LiveNotifier().send(url("/t", broker().auth_port), "with the right password"), "");
}

TEST(Mosquitto, TlsWithTheTestCa) {
  NEED_MOSQUITTO();
  Subscriber sub("sub-tls", "mqttv311", "tests/tls");
  ASSERT_TRUE(sub.ready) << broker().log();
  EXPECT_EQ(t::LiveNotifier().send(url("/tests/tls", broker().tls_port, "mqtts"), "over tls"), "");
  EXPECT_EQ(sub.received(), std::vector<std::string>{"over tls"});
}

TEST(Mosquitto, SecondQos1PublishCarriesPacketId2) {
  NEED_MOSQUITTO();
  EXPECT_EQ(t::LiveNotifier().send(url("/tests/one?to=tests/two&qos=1&client_id=idcheck"), "x"),
            "");
  EXPECT_TRUE(broker().wait_log("Received PUBLISH from idcheck (d0, q1, r0, m1, 'tests/one'"))
      << broker().log();
  EXPECT_TRUE(broker().wait_log("Received PUBLISH from idcheck (d0, q1, r0, m2, 'tests/two'"))
      << broker().log();
}

// A broker stand-in: answers the CONNECT with `reply` (hex) and closes the connection.
struct FaultyBroker {
  t::TempDir dir;
  std::unique_ptr<t::PortedProcess> proc;
  std::uint16_t port = 0;

  explicit FaultyBroker(const std::string& reply) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', 0)); s.listen(1); print(s.getsockname()[1], flush=True)\n"
        "while True:\n"
        "  c,_=s.accept()\n"
        "  if c.recv(4096): c.sendall(bytes.fromhex(sys.argv[1]))\n"
        "  c.close()\n";
    t::write_file(dir.file("broker.py"), script);
    proc = std::make_unique<t::PortedProcess>(
        std::vector<std::string>{t::kPython, dir.file("broker.py"), reply}, dir.file("broker.log"));
    port = proc->port();
  }
};

TEST(MqttStandIn, ClosedBeforeConnackAndMalformedLength) {
  NEED_PEER(t::kPython);
  const struct {
    const char* reply;
    std::string error;
  } cases[] = {
      {"", "transport error: connection closed"},
      {"2080808080", "transport error: MQTT: malformed remaining length"},
  };
  for (const auto& c : cases) {
    FaultyBroker broker(c.reply);
    ASSERT_TRUE(broker.proc->wait_port(broker.port));
    EXPECT_EQ(
        t::LiveNotifier().send("mqtt://u:p@127.0.0.1:" + std::to_string(broker.port) + "/t", "x"),
        c.error)
        << c.reply;
  }
}

}  // namespace

}  // namespace mqtt_mosquitto_test
