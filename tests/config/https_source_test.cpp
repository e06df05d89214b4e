// Configuration sources over HTTPS through the real platform: a local server (Python's
// http.server with a certificate of a test CA made by the openssl tool, trusted through
// SSL_CERT_FILE) answers with YAML, TEXT, oversized bodies and Basic authentication.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/warnings.hpp"
#include "config/loader.hpp"
#include "fake_platform.hpp"
#include "http/runtime/platform.hpp"
#include "support/paths.hpp"

namespace https_source_test {

namespace cfg = tidewing::config;

namespace {

// Output is discarded, so the result rests on the exit status alone; a missing tool counts as
// failure like a failed command.
bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The server and its certificates are made once for the suite and shared through static members.
// Setup reports no failure itself: it returns early with port_ still 0, and SetUp then skips each
// test, or fails it under CI.
class HttpsSource : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tidewing-config-https-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    const std::string d = dir_;
    // The order matters: the CA key and certificate, the server key and request, the extension
    // file, then the signing that reads all of them. The first failure stops the chain.
    const bool made =
        shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d +
              "/ca.key -out " + d + "/ca.crt") &&
        shell("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
              "/srv.key -out " + d + "/srv.csr") &&
        [&] {
          // The tests reach the server by IP address, which is checked against an IP entry in
          // subjectAltName, not against the CN. The temporary stream is closed at the end of this
          // statement, so openssl finds the file complete.
          std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
          return true;
        }() &&
        shell("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.crt -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/srv.crt");
    if (!made) return;
    const std::string script =
        tidewing::test::source_dir() + "/tests/config/https_source_server.py";
    server_ = fork();
    if (server_ == 0) {
      execl(tidewing::test::kPython, tidewing::test::kPython, script.c_str(),
            (d + "/srv.crt").c_str(), (d + "/srv.key").c_str(), (d + "/port").c_str(), nullptr);
      // Reached when execl fails. _exit ends the child without running the exit handlers it
      // inherited from the test process.
      _exit(127);
    }
    // Waits for the port file for at most 100 x 100 ms, about 10 seconds. If it does not appear,
    // the read below fails and port_ stays 0.
    for (int i = 0; i < 100 && !std::filesystem::exists(d + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream(d + "/port") >> port_;
    // Trust anchors load once per process, before the first verifying connection.
    ::setenv("SSL_CERT_FILE", (d + "/ca.crt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The check is needed because kill with -1 or 0 would signal a whole set of processes, not one
    // child. waitpid then reaps the server before its directory is removed.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (port_ == 0) {
      if (tidewing::test::under_ci()) FAIL() << "no local HTTPS server (openssl, python3)";
      GTEST_SKIP() << "no local HTTPS server (openssl, python3)";
    }
  }

  struct Outcome {
    cfg::LoadedConfig loaded;
    std::vector<std::string> warnings;
  };
  // The warnings scope must be open before the load runs, and the list is read after it ends. Each
  // call has its own runtime and platform.
  Outcome load(const std::string& location) {
    auto source = cfg::config_source_from_text(location);
    EXPECT_TRUE(source.has_value()) << location;
    cfg::LoaderSettings settings;
    settings.custom_services = tidewing::test::test_services();
    auto list = std::make_shared<tidewing::WarningsList>();
    tidewing::WarningsScope scope(list);
    tidewing::runtime::Runtime runtime;
    auto platform = tidewing::runtime::new_platform(runtime);
    Outcome out{runtime.run_blocking(cfg::load_config_source(*source, platform, settings)), {}};
    out.warnings = list->snapshot();
    return out;
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  static inline std::string dir_;
  static inline pid_t server_ = -1;
  static inline int port_ = 0;
};

// Gives one string per target, the host followed by its tag names: host text-host with tags a and
// b becomes "text-host a b". A target of another kind makes the cast throw.
std::vector<std::string> hosts_of(const cfg::LoadedConfig& loaded) {
  std::vector<std::string> out;
  for (const auto& item : loaded.targets) {
    const auto& target = std::get<tidewing::Target>(item);
    const auto& service = dynamic_cast<const tidewing::CustomService&>(*target.service);
    std::string text = service.url().host;
    for (const auto& tag : target.tag_names) text += " " + tag;
    out.push_back(text);
  }
  return out;
}

TEST_F(HttpsSource, ContentTypeAndFormat) {
  struct Case {
    std::string path;
    std::vector<std::string> hosts;
    std::vector<std::string> messages;
  } cases[] = {
      {"/conf.yml", {"yaml-host remote"}, {}},
      {"/plain", {}, {}},  // YAML text served as text/plain reads as TEXT and fails the grammar
      {"/plain?format=yaml", {"yaml-host remote"}, {}},
      {"/conf.txt", {"text-host a b"}, {}},
      {"/agent", {"Tidewing"}, {}},
      {"/big", {}, {"HTTP config response exceeds maximum buffer length (128KB);"}},
      {"/nothing", {}, {"HTTP configuration request failed: HTTP 404"}},
      {"/auth", {}, {"HTTP configuration request failed: HTTP 401"}},
  };
  for (const auto& c : cases) {
    auto out = load(base() + c.path);
    EXPECT_EQ(hosts_of(out.loaded), c.hosts) << c.path;
    EXPECT_EQ(out.loaded.messages, c.messages) << c.path;
    // A warning is expected exactly when no target loaded, which covers /plain, where there is no
    // message to see.
    EXPECT_EQ(out.warnings.empty(), !c.hosts.empty()) << c.path;
  }
}

// The same path answers 401 in the table above, so a loaded target shows that the credentials were
// sent.
TEST_F(HttpsSource, CredentialsAndHeadersFromTheLocation) {
  auto out = load("https://u:p@127.0.0.1:" + std::to_string(port_) + "/auth?+X-Extra=1");
  EXPECT_EQ(hosts_of(out.loaded), std::vector<std::string>{"yaml-host remote"});
  EXPECT_TRUE(out.loaded.messages.empty());
}

TEST_F(HttpsSource, RemoteConfigurationMayNotIncludeFiles) {
  auto out = load(base() + "/include");
  EXPECT_EQ(hosts_of(out.loaded), std::vector<std::string>{"inc"});
  ASSERT_EQ(out.loaded.messages.size(), 1u);
  EXPECT_TRUE(out.loaded.messages[0].starts_with(
      "Including file:// based configuration is prohibited. Ignoring URL "));
}

}  // namespace

}  // namespace https_source_test
