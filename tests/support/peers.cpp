/*
 * Starts other programs for the tests and prepares what they need. spawn() serves both run(),
 * which collects a program's output and waits for its end, and Process, which keeps a server going
 * until stop(). Process and PortedProcess share pid_, where -1 means there is no child to signal
 * or reap, so whichever member reaps the child resets it. TestCa is a series of openssl calls
 * through run(), each working on files that earlier ones left in the same directory.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/paths.hpp"

extern char** environ;

namespace tidewing::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp() replaces the X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tw-rt-XXXXXX").string();
  path = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  // With an error code passed in, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel choose one at bind(); getsockname() then reads the
  // choice back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Standard output goes to out_fd, or to the log when out_fd is negative. Returns the child's pid,
// or -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Output and error may be two separate openings of one log; appending keeps them from
  // overwriting each other.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new process group numbered like its pid, which is what
  // lets stop() signal the child and its descendants through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp() searches PATH and reports failure by its return value, so pid is set to -1 by
  // hand.
  if (::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

std::string run(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return {};
  // The parent closes its own write end right after this; while it stayed open, read() would never
  // reach the end of the output.
  const pid_t pid = spawn(argv, p[1], "/dev/null");
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child with much output would block on a full
  // pipe. The guard matters because waitpid(-1) would reap any child, a running Process included.
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "command failed: " << argv[0] << (argv.size() > 1 ? " " + argv[1] : "");
  return out;
}

Process::Process(std::vector<std::string> argv, const std::string& log) {
  pid_ = spawn(argv, -1, log);
}

Process::~Process() { stop(); }

void Process::stop() {
  // Makes a second call harmless, as when a test calls stop() and the destructor follows.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // The child gets 100 rounds of 20 ms, about two seconds, to end after SIGTERM before the group
  // is killed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Process::wait_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    // A child that has ended will not open the port any more, so there is no point in waiting for
    // the limit. Its pid is forgotten because the system may give a reaped number to another
    // process.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Process::wait_file(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Existence is enough, so the file may still be empty or half written on return. Unlike
    // wait_port(), this does not notice that the child has ended.
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

PortedProcess::PortedProcess(std::vector<std::string> argv, const std::string& log,
                             std::chrono::milliseconds limit)
    : Process(std::move(argv), log) {
  static const std::regex reported(R"((?:^|:)([0-9]{1,5})\r?$)");
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && pid_ > 0) {
    std::istringstream lines(read_file(log));
    std::smatch m;
    // getline() reaches the end of the stream on a line that has no newline yet. Such a line is
    // passed over, so "412" is not taken for a port while "41234" is still being written; the next
    // round reads the whole log again.
    for (std::string line; std::getline(lines, line);)
      if (!lines.eof() && std::regex_search(line, m, reported)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return;
      }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool have(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped, not taken as the current directory.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool have_peer(bool present, const std::string& what) {
  if (present) return true;
  if (under_ci())
    ADD_FAILURE() << "missing peer: " << what;
  else
    std::fprintf(stderr, "note: missing peer: %s; its check was left out\n", what.c_str());
  return false;
}

TestCa::TestCa(const std::string& d) : dir(d), ca_cert(d + "/ca.crt") {
  // The key is left unencrypted so that issue() can sign without a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key",
       "-out", ca_cert, "-days", "2", "-subj", "/CN=tidewing test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes the key, a signing request and then the certificate, all named after the stem. names must
// not be empty, since its first entry becomes the common name; any key type but "rsa" and "ec384"
// yields an Ed25519 key.
std::string TestCa::issue(const std::string& stem, const std::vector<std::string>& names,
                          const std::string& key, const std::string& digest, bool expired) {
  const std::string base = dir + "/" + stem;
  if (key == "rsa") {
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         base + ".key"});
  } else if (key == "ec384") {
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
         base + ".key"});
  } else {
    run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", base + ".key"});
  }
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) san += ",";
    san += names[i].starts_with("IP:") ? names[i] : "DNS:" + names[i];
  }
  // The request carries no extensions, so the alternative names reach the certificate through this
  // file.
  write_file(base + ".ext", san + "\nbasicConstraints=CA:FALSE\n");
  run({"openssl", "req", "-new", "-key", base + ".key", "-out", base + ".csr", "-subj",
       "/CN=" + names.front()});
  std::vector<std::string> sign = {
      "openssl", "x509",        "-req",     "-in",           base + ".csr",
      "-CA",     ca_cert,       "-CAkey",   dir + "/ca.key", "-CAcreateserial",
      "-out",    base + ".crt", "-extfile", base + ".ext"};
  if (key != "ed25519") sign.push_back("-" + digest);
  if (expired) {
    // openssl x509 cannot back-date; the ca command can.
    write_file(dir + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir +
                                    "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                                    "/serial\ndefault_md = " + digest +
                                    "\npolicy = p\n[p]\ncommonName = supplied\n");
    // The ca command needs an index and a next serial number. Both are written anew each time, so
    // an earlier entry with the same common name does not block this one.
    write_file(dir + "/index.txt", "");
    write_file(dir + "/serial", "1000\n");
    // Replaces the x509 command built above. The certificate is valid from 1 to 2 January 2000
    // only, and its digest comes from default_md in the configuration.
    sign = {"openssl",         "ca",       "-batch",          "-config",
            dir + "/ca.cnf",   "-cert",    ca_cert,           "-keyfile",
            dir + "/ca.key",   "-in",      base + ".csr",     "-out",
            base + ".crt",     "-extfile", base + ".ext",     "-startdate",
            "20000101000000Z", "-enddate", "20000102000000Z", "-notext"};
  } else {
    sign.insert(sign.end(), {"-days", "2"});
  }
  run(sign);
  return base;
}

std::string TestCa::self_signed(const std::string& stem, const std::string& name,
                                const std::string& key) {
  // "rsa" becomes rsa:2048; another key value goes to -newkey as it is, so it must be one openssl
  // accepts there.
  const std::string base = dir + "/" + stem;
  run({"openssl", "req", "-x509", "-newkey", key == "rsa" ? "rsa:2048" : key, "-nodes", "-keyout",
       base + ".key", "-out", base + ".crt", "-days", "2", "-subj", "/CN=" + name, "-addext",
       "subjectAltName=DNS:" + name});
  return base;
}

TestCa* test_ca() {
  // The initializer runs once, and a null result is kept as well, so openssl is not looked for
  // again.
  static const std::unique_ptr<TestCa> ca = [] {
    std::unique_ptr<TestCa> made;
    if (!have("openssl")) return made;
    static TempDir dir;  // outlives the CA record, removed at exit
    // SSL_CERT_FILE is set after the constructor has run openssl to make the file, and it replaces
    // a value inherited from the environment.
    made = std::make_unique<TestCa>(dir.path);
    ::setenv("SSL_CERT_FILE", made->ca_cert.c_str(), 1);
    return made;
  }();
  return ca.get();
}

}  // namespace tidewing::test
