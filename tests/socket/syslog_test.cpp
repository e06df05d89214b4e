// Syslog and Remote Syslog: facilities and priorities, the local record on the recording
// platform with a fixed clock, the standard-error echo, and the remote records as a real
// rsyslogd on loopback receives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/url.hpp"
#include "local/local_check.hpp"
#include "services/socket/rsyslog.hpp"
#include "services/socket/syslog.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace syslog_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

TEST(SyslogUrl, Facilities) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"syslog://", 8},
      {"syslog://local5/daemon", 24},
      {"syslog://local5/daemon?facility=LOCAL3", 152},
      {"syslog://loc", 128},
      {"syslog://l", 48},
      {"syslog://d", 24},
      {"syslog://KERN", 0},
      {"syslog://?facility=", 8},
  };
  for (const auto& [url, code] : cases) {
    auto service = sv::parse_syslog_url(tw::parse_url(url).value());
    ASSERT_TRUE(service) << url;
    EXPECT_EQ(service->facility, code) << url;
  }
  auto remote =
      sv::parse_rsyslog_url(tw::parse_url("rsyslog://127.0.0.1:0/local7?logpid=no").value());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->facility, 184u);
  EXPECT_EQ(remote->port, 514);
  EXPECT_FALSE(remote->log_pid);
  // Remote Syslog reads the facility from the path only: the host is the server.
  EXPECT_EQ(sv::parse_rsyslog_url(tw::parse_url("rsyslog://daemon").value()).value().facility, 8u);
  EXPECT_EQ(tw::test::url_error("rsyslog://"), "an invalid hostname or port was specified");
  EXPECT_EQ(tw::test::url_error("syslog://xyz"), "An invalid syslog facility (xyz) was specified.");
  EXPECT_EQ(tw::test::url_error("rsyslog://127.0.0.1/Bogus"),
            "An invalid syslog facility (bogus) was specified.");
}

TEST(SyslogLocal, RecordToDevLogAtDeliveryTime) {
  tw::test::NotifyHarness h;
  h.platform->fake_env()->set_now(tw::SystemTime(std::chrono::seconds(1733385847)));
  auto run = tw::test::run_local(h, "syslog://local7?tz=Europe/Berlin",
                                 tw::test::typed(tw::NotifyType::Failure, "B", "T"));
  ASSERT_TRUE(run.delivered()) << ::testing::PrintToString(run.errors());
  ASSERT_EQ(h.platform->datagrams.size(), 1u);
  const auto& sent = h.platform->datagrams[0];
  EXPECT_EQ(std::get<tw::UnixDatagramTarget>(sent.target).path, "/dev/log");
  EXPECT_EQ(sent.payload,
            "<186>Dec  5 09:04:07 Tidewing[" + std::to_string(::getpid()) + "]: T: B");

  tw::test::NotifyHarness plain;
  plain.platform->fake_env()->set_now(tw::SystemTime(std::chrono::seconds(1733385847)));
  tw::test::run_local(plain, "syslog://?logpid=no&tz=UTC",
                      tw::test::text_notification("only body"));
  ASSERT_EQ(plain.platform->datagrams.size(), 1u);
  EXPECT_EQ(plain.platform->datagrams[0].payload, "<14>Dec  5 08:04:07 Tidewing: only body");
}

TEST(SyslogLocal, PrioritiesByType) {
  const std::vector<std::pair<tw::NotifyType, std::string>> cases = {
      {tw::NotifyType::Info, "<22>- "},
      {tw::NotifyType::Success, "<21>- "},
      {tw::NotifyType::Warning, "<20>- "},
      {tw::NotifyType::Failure, "<18>- "},
  };
  for (const auto& [type, prefix] : cases) {
    tw::test::NotifyHarness h;
    tw::test::run_local(h, "rsyslog://127.0.0.1/mail?logpid=no", tw::test::typed(type, "B", "T"));
    ASSERT_EQ(h.platform->datagrams.size(), 1u);
    EXPECT_EQ(h.platform->datagrams[0].payload, prefix + "T: B");
    const auto& udp = std::get<tw::UdpTarget>(h.platform->datagrams[0].target);
    EXPECT_EQ(udp.host, "127.0.0.1");
    EXPECT_EQ(udp.port, 514);
  }
}

TEST(SyslogLocal, StandardErrorEcho) {
  // The datagram may fail where there is no /dev/log; the echo comes first either way.
  auto run = tw::test::run_tidewing({"-t", "T", "-b", "B", "syslog://?logperror=yes&logpid=no"});
  EXPECT_NE(run.err.find("Tidewing: T: B\n"), std::string::npos) << run.err;
  auto with_pid = tw::test::run_tidewing({"-b", "B", "syslog://?logperror=yes"});
  EXPECT_NE(with_pid.err.find("Tidewing["), std::string::npos) << with_pid.err;
  EXPECT_NE(with_pid.err.find("]: B\n"), std::string::npos) << with_pid.err;
}

// A real rsyslogd in a temporary directory, receiving on a free loopback UDP port.
struct Rsyslog {
  Rsyslog() {
    port = tw::test::free_port();
    tw::test::write_file(dir.file("rsyslog.conf"),
                         "global(workDirectory=\"" + dir.path +
                             "\")\n"
                             "module(load=\"imudp\")\n"
                             "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                             std::to_string(port) +
                             "\")\n"
                             "template(name=\"raw\" type=\"string\" "
                             "string=\"%syslogfacility%|%syslogseverity%|%rawmsg%\\n\")\n"
                             "*.* action(type=\"omfile\" file=\"" +
                             dir.file("out.log") + "\" template=\"raw\")\n");
    daemon = std::make_unique<tw::test::Process>(
        std::vector<std::string>{"rsyslogd", "-n", "-f", dir.file("rsyslog.conf"), "-i",
                                 dir.file("rsyslogd.pid")},
        dir.file("rsyslogd.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::vector<std::string> lines(std::size_t want) {
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> out;
      if (::access(dir.file("out.log").c_str(), R_OK) == 0) {
        const std::string text = tw::test::read_file(dir.file("out.log"));
        std::size_t start = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
          out.push_back(text.substr(start, nl - start));
          start = nl + 1;
        }
      }
      if (out.size() >= want) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  tw::test::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<tw::test::Process> daemon;
};

TEST(SyslogRemote, RealRsyslogReceivesTheRecords) {
  if (!tw::test::have("rsyslogd")) {
    if (tw::test::under_ci()) FAIL() << "missing peer: rsyslogd";
    GTEST_SKIP() << "missing peer: rsyslogd";
  }
  Rsyslog server;
  const std::string base = "rsyslog://127.0.0.1:" + std::to_string(server.port);
  auto a = tw::test::run_tidewing({"-n", "failure", "-t", "T", "-b", "B", base + "/local7"});
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  auto b = tw::test::run_tidewing({"-b", "no pid here", base + "/daemon?logpid=no"});
  ASSERT_EQ(b.code, 0) << b.out << b.err;
  const auto lines = server.lines(2);
  ASSERT_EQ(lines.size(), 2u) << tw::test::read_file(server.dir.file("rsyslogd.log"));
  // The program's pid is not known here; the record holds a decimal one.
  EXPECT_TRUE(lines[0].starts_with("23|2|<186>- ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" T: B")) << lines[0];
  const std::string pid = lines[0].substr(12, lines[0].size() - 12 - 5);
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  EXPECT_EQ(lines[1], "3|6|<30>- no pid here");
}

}  // namespace

namespace {

// End to end through "/dev/log": a private mount namespace gives /dev a socket of its own.
TEST(SyslogLocal, DevLogInAPrivateMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const char* peer : {"unshare", "rsyslogd"}) NEED_PEER(peer);
  tw::test::TempDir dir;
  const std::string out = tw::test::run({"unshare", "--mount", "sh",
                                         tw::test::source_dir() + "/tests/socket/devlog_check.sh",
                                         tw::test::tidewing_bin(), dir.path});
  bool seen = false;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    if (!line.starts_with("20|4|<164>")) continue;
    seen = true;
    // "<164>Mmm dd hh:mm:ss Tidewing: T: through /dev/log"
    const std::string record = line.substr(5);
    ASSERT_EQ(record.size(), 5 + 15 + std::string(" Tidewing: T: through /dev/log").size()) << line;
    EXPECT_EQ(record.substr(20), " Tidewing: T: through /dev/log");
    EXPECT_EQ(record[8], ' ');
    EXPECT_EQ(record[14], ':');
    EXPECT_EQ(record[17], ':');
  }
  EXPECT_TRUE(seen) << out;
}

}  // namespace

}  // namespace syslog_test
