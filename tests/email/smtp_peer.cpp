#include "email/smtp_peer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "support/paths.hpp"

namespace tidewing::test {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> read_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string make_temp_dir() {
  std::string pattern = "/tmp/tidewing-mail-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

bool have_aiosmtpd() {
  const std::string probe = std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null";
  return std::system(probe.c_str()) == 0;
}

std::string temp_file(const std::string& name, const std::string& bytes) {
  const std::string path = make_temp_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

SmtpPeer::SmtpPeer(const std::string& mode, std::vector<std::string> options) : dir_(make_temp_dir()) {
  std::vector<std::string> argv = {kPython, source_dir() + "/tests/email/smtp_server.py", dir_,
                                   mode};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_ = fork();
  if (pid_ == 0) {
    const std::string log = dir_ + "/server.log";
    FILE* out = std::freopen(log.c_str(), "w", stderr);
    (void)out;
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string port = read_text(dir_ + "/port");
    if (!port.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(port));
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SmtpPeer::~SmtpPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::system(("rm -rf " + shell_quote(dir_)).c_str());
}

std::vector<nlohmann::json> SmtpPeer::messages() const { return read_lines(dir_ + "/messages.jsonl"); }

std::vector<nlohmann::json> SmtpPeer::auth_attempts() const {
  return read_lines(dir_ + "/auth.jsonl");
}

std::string SmtpPeer::content(std::size_t i) const {
  const auto all = messages();
  if (i >= all.size()) return {};
  return base64_decode(all[i]["content"].get<std::string>()).value_or("");
}

CliRun run_cli(const SmtpPeer& peer, const std::vector<std::string>& args) {
  std::string command = "SSL_CERT_FILE=" + shell_quote(peer.ca_file()) + " " +
                        shell_quote(tidewing_bin());
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>&1";
  CliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tidewing::test
