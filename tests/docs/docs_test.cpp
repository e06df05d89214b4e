// The pages under docs/ and the README against the built program: the service reference
// equals what the generator writes from the registry, every sh block of the README and of the
// server guide runs and prints what the page shows (tests/docs/run_examples), and the systemd
// unit and nginx block of the server guide are accepted by systemd and nginx.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/peers.hpp"

namespace {

using tidewing::test::kPython;
using tidewing::test::read_file;
using tidewing::test::source_dir;
using tidewing::test::TempDir;
using tidewing::test::tidewing_bin;
using tidewing::test::write_file;

struct Shell {
  int code = -1;
  std::string out;  // standard output and standard error
};

std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Shell shell(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string runner() {
  return std::string(kPython) + " " + sh_quote(source_dir() + "/tests/docs/run_examples");
}

// Runs the examples of `pages` (paths); a machine that cannot make a network namespace skips
// the check, except under CI.
Shell run_examples(const std::string& pages) {
  return shell(runner() + " --bin " + sh_quote(tidewing_bin()) + " " + pages);
}

#define SKIP_WITHOUT_NAMESPACE(result)                          \
  do {                                                          \
    if ((result).code == 77) {                                  \
      if (::tidewing::test::under_ci()) FAIL() << (result).out; \
      GTEST_SKIP() << (result).out;                             \
    }                                                           \
  } while (0)

// The page's first block of the given kind, as the reader sees it.
std::string block(const std::string& page, const std::string& info) {
  const Shell got =
      shell(runner() + " --extract " + info + " " + sh_quote(source_dir() + "/" + page));
  EXPECT_EQ(got.code, 0) << got.out;
  return got.out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the block no longer holds " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ServiceReference, EqualsWhatTheRegistryGenerates) {
  TempDir dir;
  const Shell gen =
      shell(std::string(kPython) + " " + sh_quote(source_dir() + "/scripts/gen_service_docs") +
            " " + sh_quote(tidewing_bin()) + " " + sh_quote(dir.file("services.md")));
  ASSERT_EQ(gen.code, 0) << gen.out;
  const std::string generated = read_file(dir.file("services.md"));
  EXPECT_NE(generated.find("### Slack"), std::string::npos);
  EXPECT_TRUE(generated == read_file(source_dir() + "/docs/services.md"))
      << "docs/services.md differs from what the registry gives; run scripts/gen_service_docs";
}

TEST(PageExamples, ReadmeRunsAsWritten) {
  const Shell got = run_examples(sh_quote(source_dir() + "/README.md"));
  SKIP_WITHOUT_NAMESPACE(got);
  EXPECT_EQ(got.code, 0) << got.out;
}

TEST(PageExamples, ServerGuideRunsAsWritten) {
  const Shell got = run_examples(sh_quote(source_dir() + "/docs/serve.md"));
  SKIP_WITHOUT_NAMESPACE(got);
  EXPECT_EQ(got.code, 0) << got.out;
}

// The runner itself: a block that fails, output that differs from the page, the working
// directory as the page shows it, and a listener and a server that the page starts and calls.
TEST(PageExamples, RunnerReportsStaleExamples) {
  struct Case {
    const char* page;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"```sh\ntrue\nfalse\necho never\n```\n", 1, "page.md:1 failed"},
      {"```sh\necho one\n```\n\n```text\ntwo\n```\n", 1, "page.md:1 printed"},
      {"```sh\necho one\n```\nprose between\n```text\ntwo\n```\n", 0, "0 outputs compared"},
      {"Nothing to run.\n", 1, "has no sh block"},
      {"```sh\npwd\n```\n\n```text\n/home/me\n```\n", 0, "1 outputs compared"},
      {"```sh\nscripts/json-sink --background --port 9123 --file sink.jsonl\n"
       "tidewing serve --bind 127.0.0.1:8123\n```\n\n"
       "```sh\ncurl -sS -w '\\n' http://127.0.0.1:8123/notify -d urls=json://127.0.0.1:9123/t"
       " -d body=hi\ngrep -c '\"message\": \"hi\"' sink.jsonl\n```\n\n"
       "```text\n<time> - INFO - Sent json:// (JSON) notification.\n1\n```\n",
       0, "1 outputs compared"},
      // The listener returns once it listens: the next line reaches it at once.
      {"```sh\nscripts/json-sink --background --port 9124 --file sink.jsonl\n"
       "curl -sS -d x http://127.0.0.1:9124/at-once\ngrep -c at-once sink.jsonl\n```\n\n"
       "```text\n1\n```\n",
       0, "1 outputs compared"},
      // Started with `&`, it may not listen yet when the next line runs.
      {"```sh\nscripts/json-sink --port 9125 &\ntrue\n```\n", 1, "with --background"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("page.md"), c.page);
    const Shell got = shell("cd " + sh_quote(dir.path) + " && " + runner() + " --bin " +
                            sh_quote(tidewing_bin()) + " page.md");
    SKIP_WITHOUT_NAMESPACE(got);
    EXPECT_EQ(got.code, c.code) << c.page << "\n" << got.out;
    EXPECT_NE(got.out.find(c.says), std::string::npos) << c.page << "\n" << got.out;
  }
}

TEST(Deployment, SystemdUnitVerifies) {
  NEED_PEER("systemd-analyze");
  TempDir dir;
  // The unit names the installed program; the check needs one that exists.
  const std::string unit =
      replaced(block("docs/serve.md", "ini"), "/usr/local/bin/tidewing", tidewing_bin());
  write_file(dir.file("tidewing.service"), unit);
  const Shell got = shell("systemd-analyze verify " + sh_quote(dir.file("tidewing.service")));
  EXPECT_EQ(got.code, 0) << got.out;
  EXPECT_EQ(got.out, "") << "systemd reports problems in the unit";
}

TEST(Deployment, NginxBlockParses) {
  NEED_PEER("nginx");
  NEED_PEER("openssl");
  TempDir dir;
  const Shell cert = shell(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=notify "
      "-keyout " +
      sh_quote(dir.file("notify.key")) + " -out " + sh_quote(dir.file("notify.pem")));
  ASSERT_EQ(cert.code, 0) << cert.out;
  std::string server = block("docs/serve.md", "nginx");
  server = replaced(server, "/etc/ssl/certs/notify.example.com.pem", dir.file("notify.pem"));
  server = replaced(server, "/etc/ssl/private/notify.example.com.key", dir.file("notify.key"));
  write_file(dir.file("server.conf"), server);
  write_file(dir.file("nginx.conf"), "pid " + dir.file("nginx.pid") +
                                         ";\nerror_log stderr;\nevents {}\nhttp {\n"
                                         "  access_log off;\n  client_body_temp_path " +
                                         dir.path +
                                         ";\n"
                                         "  proxy_temp_path " +
                                         dir.path + ";\n  fastcgi_temp_path " + dir.path +
                                         ";\n  uwsgi_temp_path " + dir.path +
                                         ";\n  scgi_temp_path " + dir.path + ";\n  include " +
                                         dir.file("server.conf") + ";\n}\n");
  const Shell got = shell("nginx -e stderr -t -p " + sh_quote(dir.path) + " -c " +
                          sh_quote(dir.file("nginx.conf")));
  EXPECT_EQ(got.code, 0) << got.out;
  EXPECT_NE(got.out.find("test is successful"), std::string::npos) << got.out;
}

}  // namespace
