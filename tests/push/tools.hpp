// What the push tests share: a scratch directory, shell commands with captured output, the
// npm test tools, and a local Python server (HTTP or HTTPS with a test CA) that records what
// it receives.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>

#include <string>
#include <vector>
#include "support/paths.hpp"

// Skips a test whose tool is missing, except under CI, where it fails.
#define PUSH_REQUIRE(cond, what)                                   \
  do {                                                             \
    if (!(cond)) {                                                 \
      if (::tidewing::test::under_ci()) FAIL() << what " missing"; \
      GTEST_SKIP() << what " missing";                             \
    }                                                              \
  } while (0)

namespace push_test {

struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
};

struct Shell {
  int code = -1;
  std::string out;
};
// Runs `command` with /bin/sh; standard output captured, standard error dropped.
Shell shell(const std::string& command);
std::string shell_quote(const std::string& text);

// The node_modules folder of the test tools, when `npm ci` has filled it.
std::optional<std::string> node_modules();
// For a check against the npm test tools that the rest of a test goes on without: whether
// they are there (a failure under CI when not).
bool have_node_tools();
// Runs a CommonJS script under node with the test tools on NODE_PATH; `input` on stdin.
Shell run_node(const ScratchDir& dir, const std::string& script, const std::string& input = {});

// The shared test CA's certificate and a server certificate for 127.0.0.1 issued by it, made
// once per process (SSL_CERT_FILE names the CA); none without the openssl tool.
struct TlsFiles {
  std::string ca_cert, cert, key;
};
std::optional<TlsFiles> test_tls_files();

// A local server on 127.0.0.1 that answers every request from a list of statuses (200 when
// the list runs out) and records method, path, headers and body of each, read back as JSON.
class RecordingServer {
 public:
  // `bodies`: reply bodies by path prefix (the first prefix that matches answers).
  RecordingServer(bool tls, std::vector<int> statuses = {},
                  std::vector<std::pair<std::string, std::string>> bodies = {});
  ~RecordingServer();
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  // [{"method", "path", "headers": [[name, value]...], "body" (base64)}...]
  nlohmann::json received() const;

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace push_test

namespace tidewing {
struct TargetResult;
namespace log {
class CapturingSink;
}
}  // namespace tidewing

namespace push_test {

// Every captured log line (message and field values), every outcome label and error text of
// the results, and `extra` texts: where secrets must never appear.
std::vector<std::string> visible_texts(const tidewing::log::CapturingSink& sink,
                                       const std::vector<tidewing::TargetResult>& results,
                                       const std::vector<std::string>& extra = {});
// The first of `secrets` that one of `texts` holds, or none.
std::optional<std::string> leaked_secret(const std::vector<std::string>& texts,
                                         const std::vector<std::string>& secrets);

}  // namespace push_test

#include <functional>

#include "support/send.hpp"

namespace push_test {

using tidewing::test::send;
using tidewing::test::Sent;
// visible_texts of a run.
std::vector<std::string> visible_texts(const Sent& sent);

Sent send_text(std::string_view url, std::string body = "B", std::string title = "T");

// The configuration error text a URL gives, or "" when it is accepted.
std::string url_error(std::string_view url);
// The constructed service object of a URL (a test failure and null when it is refused).
std::unique_ptr<tidewing::NotifyService> service_of(std::string_view url);

// The form pairs of a URL-encoded body, parsed by Python's parse_qsl.
std::vector<std::pair<std::string, std::string>> python_form(const std::string& body);

}  // namespace push_test
