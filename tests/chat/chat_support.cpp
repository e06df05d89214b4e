/*
 * Gives the chat tests a way to check what a service sent with programs outside the code under
 * test. The script runners meet in one function, which puts program and input into temporary
 * files, runs the interpreter through the shell and returns its output on a clean exit. The JSON
 * and multipart checks are small Python programs run that way, with file bytes crossing as base64.
 * A separate sender fetches a configuration first and hands its targets to the harness before the
 * notification runs.
 */
#include "chat_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/digest.hpp"
#include "config/loader.hpp"
#include "support/paths.hpp"

namespace tidewing::test::chat {

namespace {

std::string write_temp(std::string_view content) {
  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real name.
  char path[] = "/tmp/tidewing_chat_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

Sent send_from_https_config(std::string_view url, const Notification& notification,
                            const std::function<void(RecordingPlatform&)>& script) {
  NotifyHarness h;
  if (script) script(*h.platform);
  // The configuration fetch gets its own platform, so its request does not land among those
  // recorded for the service.
  auto config_platform = RecordingPlatform::make();
  config_platform->respond(200, std::string(url) + "\n");
  auto source = config::config_source_from_url("https://127.0.0.1:8443/config");
  EXPECT_TRUE(source);
  if (!source) return {};
  auto loaded = run_sync(config::load_config_source(*source, config_platform, {}));
  EXPECT_EQ(loaded.targets.size(), 1u);
  add_config_targets(h.notifier, {std::move(loaded.messages), std::move(loaded.targets)});
  return run_sent(h, notification);
}

std::optional<std::string> python(std::string_view program, std::string_view input) {
  return program_output(kPython, program, input);
}

std::optional<std::string> program_output(const std::string& interpreter, std::string_view program,
                                          std::string_view input) {
  const std::string script = write_temp(program);
  const std::string in = write_temp(input);
  if (script.empty() || in.empty()) return std::nullopt;
  // The interpreter goes into the shell command unquoted, so it may carry environment settings, as
  // in "NODE_PATH=... node".
  FILE* pipe = popen((interpreter + " " + script + " < " + in).c_str(), "r");
  std::optional<std::string> out;
  if (pipe) {
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // Text read so far counts only after a normal exit with status 0; a script that dies halfway
    // gives none, not partial output.
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) out = std::move(text);
  }
  std::remove(script.c_str());
  std::remove(in.c_str());
  return out;
}

std::optional<std::string> python_sorted_json(std::string_view text) {
  return python(R"(import sys, json
value = json.loads(sys.stdin.buffer.read().decode("utf-8"))
sys.stdout.buffer.write(json.dumps(value, sort_keys=True, separators=(",", ":"),
                                   ensure_ascii=False).encode("utf-8"))
)",
                text);
}

std::optional<std::vector<ReceivedPart>> python_multipart(const RecordedRequest& request) {
  // The body may hold bytes that are not UTF-8, which the JSON dump would reject, hence base64.
  const nlohmann::json input = {{"content_type", request.header("Content-Type").value_or("")},
                                {"body", base64_encode(request.body())}};
  const auto out = python(R"(import sys, json, base64, email, email.policy
req = json.load(sys.stdin)
raw = ("Content-Type: " + req["content_type"] + "\r\n\r\n").encode() + base64.b64decode(req["body"])
msg = email.message_from_bytes(raw, policy=email.policy.HTTP)
parts = []
for part in msg.iter_parts():
    parts.append({"name": part.get_param("name", header="content-disposition"),
                  "filename": part.get_param("filename", header="content-disposition"),
                  "content_type": part.get("Content-Type"),
                  "data": base64.b64encode(part.get_payload(decode=True)).decode()})
print(json.dumps(parts))
)",
                          input.dump());
  if (!out) return std::nullopt;
  std::vector<ReceivedPart> parts;
  for (const auto& part : nlohmann::json::parse(*out)) {
    ReceivedPart p;
    // A part without a name gets an empty one, while a missing filename or content type stays
    // unset so that tests can tell it from an empty value.
    p.name = part["name"].is_string() ? part["name"].get<std::string>() : "";
    if (part["filename"].is_string()) p.filename = part["filename"].get<std::string>();
    if (part["content_type"].is_string()) p.content_type = part["content_type"].get<std::string>();
    p.data = base64_decode(part["data"].get<std::string>()).value_or("");
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace tidewing::test::chat
