/*
 * Starts an SMTP server script as a separate process for a test and reads back what it recorded.
 * The constructor issues a certificate, launches Python and waits for the port file. After that,
 * messages(), auth_attempts() and content() read the server's JSON lines files anew on each call,
 * so they show what has been written by then. run_cli points the program's trust store at the test
 * CA that signed the certificate.
 */
#include "email/smtp_peer.hpp"

#include <cstdlib>
#include <sstream>

#include "base/digest.hpp"
#include "support/paths.hpp"

namespace tidewing::test {

namespace {

std::vector<nlohmann::json> read_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace

bool have_aiosmtpd() {
  const std::string probe = std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null";
  return std::system(probe.c_str()) == 0;
}

SmtpPeer::SmtpPeer(const std::string& mode, std::vector<std::string> options) {
  TestCa* ca = test_ca();
  if (!ca) return;
  // The object's address keeps the names of peers alive at the same time apart.
  const std::string stem =
      ca->issue("smtp-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)),
                {"localhost", "IP:127.0.0.1"});
  std::vector<std::string> argv = {kPython,   source_dir() + "/tests/email/smtp_server.py",
                                   dir_.path, mode,
                                   "--cert",  stem + ".crt",
                                   "--key",   stem + ".key"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<Process>(argv, dir_.file("server.log"));
  // If no port file appears within 30 seconds, port_ stays 0 and ready() reports false.
  if (process_->wait_file(dir_.file("port"), std::chrono::seconds(30)))
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_.file("port"))));
}

std::string SmtpPeer::ca_file() const {
  TestCa* ca = test_ca();
  return ca ? ca->ca_cert : std::string();
}

std::vector<nlohmann::json> SmtpPeer::messages() const {
  return read_lines(dir_.file("messages.jsonl"));
}

std::vector<nlohmann::json> SmtpPeer::auth_attempts() const {
  return read_lines(dir_.file("auth.jsonl"));
}

std::string SmtpPeer::content(std::size_t i) const {
  const auto all = messages();
  // An index past the end gives an empty string, the same as undecodable content.
  if (i >= all.size()) return {};
  return base64_decode(all[i]["content"].get<std::string>()).value_or("");
}

CliRun run_cli(const SmtpPeer& peer, const std::vector<std::string>& args) {
  const ProgramRun run = run_tidewing(args, {{"SSL_CERT_FILE", peer.ca_file()}});
  return CliRun{run.code, run.out + run.err};
}

}  // namespace tidewing::test
