#include "tools.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/paths.hpp"
#include "support/peers.hpp"

namespace push_test {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/tidewing-push-XXXXXX";
  if (mkdtemp(pattern)) path = pattern;
}

ScratchDir::~ScratchDir() {
  if (!path.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Shell shell(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 65536> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> node_modules() {
  const std::string dir = tidewing::test::source_dir() + "/tests/support/node_modules";
  if (!std::filesystem::exists(dir + "/.package-lock.json")) return std::nullopt;
  if (shell("node --version").code != 0) return std::nullopt;
  return dir;
}

bool have_node_tools() {
  return tidewing::test::have_peer(node_modules().has_value(), "npm test tools");
}

Shell run_node(const ScratchDir& dir, const std::string& script, const std::string& input) {
  const auto modules = node_modules();
  if (!modules) return {};
  dir.write("script.js", script);
  dir.write("stdin.txt", input);
  return shell("NODE_PATH=" + shell_quote(*modules) + " node " +
               shell_quote(dir.file("script.js")) + " < " + shell_quote(dir.file("stdin.txt")));
}

std::optional<TlsFiles> test_tls_files() {
  static const std::optional<TlsFiles> files = []() -> std::optional<TlsFiles> {
    auto* ca = tidewing::test::test_ca();
    if (!ca) return std::nullopt;
    const std::string stem = ca->issue("push-server", {"IP:127.0.0.1", "localhost"});
    return TlsFiles{ca->ca_cert, stem + ".crt", stem + ".key"};
  }();
  return files;
}

RecordingServer::RecordingServer(bool tls, std::vector<int> statuses,
                                 std::vector<std::pair<std::string, std::string>> bodies) {
  if (dir_.path.empty()) return;
  const auto tls_files = tls ? test_tls_files() : std::optional<TlsFiles>(TlsFiles{});
  if (!tls_files) return;
  std::string list;
  for (const int s : statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
  dir_.write("bodies.json", nlohmann::json(bodies).dump());
  const std::string script = tidewing::test::source_dir() + "/tests/push/recording_server.py",
                    record = dir_.file("record.jsonl"), port_file = dir_.file("port"),
                    cert = tls_files->cert, key = tls_files->key;
  pid_ = fork();
  if (pid_ == 0) {
    execl(tidewing::test::kPython, tidewing::test::kPython, script.c_str(), tls ? "1" : "0",
          list.c_str(), record.c_str(), port_file.c_str(), cert.c_str(), key.c_str(),
          dir_.file("bodies.json").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream(port_file) >> port_;
}

RecordingServer::~RecordingServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json RecordingServer::received() const {
  nlohmann::json out = nlohmann::json::array();
  std::ifstream in(dir_.file("record.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace push_test

#include "base/log.hpp"
#include "core/notifier_types.hpp"

namespace push_test {

std::vector<std::string> visible_texts(const tidewing::log::CapturingSink& sink,
                                       const std::vector<tidewing::TargetResult>& results,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> out = extra;
  for (const auto& event : sink.events()) {
    std::string line = event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    out.push_back(std::move(line));
  }
  for (const auto& result : results) {
    out.push_back(result.label);
    for (const auto& warning : result.warnings) out.push_back(warning);
    for (const auto& attempt : result.attempts)
      for (const auto& outcome : attempt.outcomes) {
        if (outcome.label) out.push_back(*outcome.label);
        if (outcome.error) out.push_back(outcome.error->display());
      }
  }
  return out;
}

std::optional<std::string> leaked_secret(const std::vector<std::string>& texts,
                                         const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets)
    for (const auto& text : texts)
      if (!secret.empty() && text.find(secret) != std::string::npos) return secret;
  return std::nullopt;
}

}  // namespace push_test

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace push_test {

std::vector<std::string> visible_texts(const Sent& sent) {
  return visible_texts(*sent.log, sent.results);
}

Sent send_text(std::string_view url, std::string body, std::string title) {
  return send(url, tidewing::test::text_notification(std::move(body), std::move(title)));
}

std::string url_error(std::string_view url) {
  tidewing::test::NotifyHarness h;
  auto added = tidewing::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

std::unique_ptr<tidewing::NotifyService> service_of(std::string_view url) {
  const auto parsed = tidewing::parse_url(url);
  if (!parsed) {
    ADD_FAILURE() << url << ": does not parse";
    return nullptr;
  }
  const auto* details = tidewing::static_service_for_schema(parsed->schema);
  if (!details) {
    ADD_FAILURE() << url << ": no kind";
    return nullptr;
  }
  auto service = details->constructor(*parsed);
  if (!service) {
    ADD_FAILURE() << url << ": " << service.error().display();
    return nullptr;
  }
  return std::move(*service);
}

std::vector<std::pair<std::string, std::string>> python_form(const std::string& body) {
  ScratchDir dir;
  dir.write("body", body);
  const auto run = shell(std::string(tidewing::test::kPython) +
                         " -c 'import json,sys,urllib.parse;"
                         "print(json.dumps(urllib.parse.parse_qsl(open(sys.argv[1]).read(),"
                         "keep_blank_values=True)))' " +
                         shell_quote(dir.file("body")));
  std::vector<std::pair<std::string, std::string>> out;
  if (run.code != 0) {
    ADD_FAILURE() << "parse_qsl failed";
    return out;
  }
  for (const auto& pair : nlohmann::json::parse(run.out)) out.emplace_back(pair[0], pair[1]);
  return out;
}

}  // namespace push_test
