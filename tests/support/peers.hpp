// Real peers for the tests: temporary directories, free loopback ports, child
// processes that are stopped when the test ends, a test CA made with the openssl tool, and
// the rule that a missing peer skips locally but fails under CI.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace tidewing::test {

struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::uint16_t free_port();

// Writes `text` to `path`.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Runs a program to its end (stdout returned); fails the test on a non-zero exit.
std::string run(const std::vector<std::string>& argv);

class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::string& log = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Waits until a TCP connection to 127.0.0.1:port succeeds.
  bool wait_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_file(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();
  pid_t pid() const { return pid_; }

 protected:
  pid_t pid_ = -1;
};

// A child server of ours that binds port 0 and prints the port it got, alone on a line or at
// the end of one ("listening on http://127.0.0.1:PORT"), to `log`, which takes its standard
// output and error: no port is picked, released and handed over, which races every other
// program binding at the same time. port() is 0 when none came within `limit`. (free_port()
// stays for the peers that cannot report a port of their own choice.)
class PortedProcess : public Process {
 public:
  PortedProcess(std::vector<std::string> argv, const std::string& log,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

// True when `program` is on PATH or is an executable path.
bool have(const std::string& program);

// For a check the rest of a test goes on without: whether the peer is there. A missing peer
// fails the test under CI and is noted on standard error otherwise, never passed over unseen.
bool have_peer(bool present, const std::string& what);
inline bool have_peer(const std::string& program) { return have_peer(have(program), program); }

// Skips the test when a peer is missing, except under CI, where it fails.
#define NEED_PEER(program)                                                       \
  do {                                                                           \
    if (!::tidewing::test::have(program)) {                                      \
      if (::tidewing::test::under_ci()) FAIL() << "missing peer: " << (program); \
      GTEST_SKIP() << "missing peer: " << (program);                             \
    }                                                                            \
  } while (0)

// A CA and certificates signed by it, made in `dir` with the openssl tool.
struct TestCa {
  explicit TestCa(const std::string& dir);
  std::string dir;
  std::string ca_cert;
  // Issues a certificate for `names` (DNS names and IP addresses, "IP:" prefixed) with key
  // type "rsa", "ec384" or "ed25519" and signing digest "sha256", "sha512" or "sha384".
  // Returns the stem: stem.crt, stem.key.
  std::string issue(const std::string& stem, const std::vector<std::string>& names,
                    const std::string& key = "rsa", const std::string& digest = "sha256",
                    bool expired = false);
  // A self-signed certificate (not from this CA).
  std::string self_signed(const std::string& stem, const std::string& name,
                          const std::string& key = "rsa");
};

// The program's one test CA, made on first use in a directory that lives until the program
// ends and trusted through SSL_CERT_FILE; null without the openssl tool. The trust anchors
// are read once per process, so a program that verifies peers calls this before its first
// verifying connection (a global test environment is the usual place).
TestCa* test_ca();

}  // namespace tidewing::test
