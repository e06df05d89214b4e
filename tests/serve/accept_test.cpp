// The accept loop when descriptors run out: the server pauses instead of spinning on the
// listener that stays ready, and serves again once the load falls. It runs the release
// program: in the sanitizer build UBSan needs a free descriptor of its own and ends the
// process when the table is full.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.hpp"
#include "support/peers.hpp"

namespace accept_test {

namespace tw = tidewing::test;

std::string release_program() {
  if (const char* env = std::getenv("TIDEWING_RELEASE_BIN"); env && *env) return env;
  return tw::source_dir() + "/build/release/app/tidewing";
}

// utime + stime of a process (fields 14 and 15 of /proc/PID/stat), in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = tw::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which ends at the last ")", start with field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AcceptLoop, OutOfDescriptorsItPausesAndRecovers) {
  const std::string program = release_program();
  if (!tw::have(program)) {
    if (tw::under_ci()) FAIL() << "missing release program " << program;
    GTEST_SKIP() << "missing release program " << program << " (scripts/setup builds it)";
  }
  NEED_PEER("prlimit");
  tw::TempDir dir;
  const std::uint16_t port = tw::free_port();
  // prlimit executes the program in its own place: the process is the server.
  tw::Process server({"/usr/bin/env", "-C", dir.path, "prlimit", "--nofile=64", program, "--bind",
                      "127.0.0.1:" + std::to_string(port), "serve", "--storage-mode", "memory"},
                     dir.file("server.log"));
  ASSERT_TRUE(server.wait_port(port)) << tw::read_file(dir.file("server.log"));

  // Twice the table: the server fills it, and the rest wait in the listener's backlog.
  std::vector<int> held;
  for (int i = 0; i < 120; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = cpu_seconds(server.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after = cpu_seconds(server.pid());
  const std::chrono::duration<double> spell = std::chrono::steady_clock::now() - start;
  ASSERT_GE(before, 0);
  // A spinning loop burns a whole core (0.99 s a second); pausing costs next to nothing.
  EXPECT_LT((after - before) / spell.count(), 0.3)
      << "CPU " << after - before << " s in " << spell.count() << " s";

  for (const int fd : held) ::close(fd);
  const tw::Reply status = tw::curl("http://127.0.0.1:" + std::to_string(port) + "/status");
  EXPECT_EQ(status.status, 200) << tw::read_file(dir.file("server.log"));
}

}  // namespace accept_test
