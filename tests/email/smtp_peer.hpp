// The loopback SMTP server of the e-mail checks (smtp_server.py on aiosmtpd, started per test
// with a certificate from the test CA) and a run of the tidewing program against it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace tidewing::test {

class SmtpPeer {
 public:
  // `mode`: "starttls", "tls" or "plain"; `options` are passed on to the script.
  explicit SmtpPeer(const std::string& mode, std::vector<std::string> options = {});

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const;
  // The accepted messages and the AUTH attempts, in order.
  std::vector<nlohmann::json> messages() const;
  std::vector<nlohmann::json> auth_attempts() const;
  // The content of message `i` as the server received it.
  std::string content(std::size_t i) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

struct CliRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the tidewing program with `args`, trusting the test CA.
CliRun run_cli(const SmtpPeer& peer, const std::vector<std::string>& args);

// Whether the Debian SMTP server module is there; tests skip without it (fail under CI).
bool have_aiosmtpd();

}  // namespace tidewing::test

#define EMAIL_NEED_AIOSMTPD()                                                       \
  do {                                                                              \
    if (!::tidewing::test::have_aiosmtpd()) {                                       \
      if (::tidewing::test::under_ci()) FAIL() << "missing peer: python3-aiosmtpd"; \
      GTEST_SKIP() << "missing peer: python3-aiosmtpd";                             \
    }                                                                               \
  } while (0)
