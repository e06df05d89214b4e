/*
 * Sends notifications through a scripted harness and takes the recorded requests apart for
 * messenger tests. URLs are either sent through the harness or only constructed, which captures
 * the error and warnings without sending anything. Query strings and multipart bodies are decoded
 * by a Python child process, so the C++ encoding is checked against an independent parser. Helpers
 * that cannot read a request record a non-fatal test failure and return an empty value, so the
 * calling test keeps running.
 */
#include "messenger_support.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/parse.hpp"
#include "base/warnings.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::test::messenger {

Sent send(std::string_view url, const Notification& notification, const Script& script) {
  NotifyHarness h;
  // Runs before the service is added and the notification is sent, so whatever it sets on the
  // harness is in place for the first request.
  if (script) script(h);
  h.add(url);
  return run_sent(h, notification);
}

Sent send_text(std::string_view url, std::string body, std::string title, const Script& script) {
  return send(url, text_notification(std::move(body), std::move(title)), script);
}

Notification with_attachments(std::string body, std::vector<Attachment> attachments) {
  Notification n = text_notification(std::move(body));
  n.attachments = std::move(attachments);
  return n;
}

Attachment blob(std::string name, std::string mime, std::size_t size) {
  return attachment_from_parts(std::move(name), std::move(mime), std::string(size, 'x'));
}

// Only the first result is read; an outcome without a label becomes an empty string, so positions
// still match the outcomes.
std::vector<std::string> labels(const Sent& sent) {
  std::vector<std::string> out;
  if (sent.results.empty()) return out;
  for (const auto& outcome : sent.results[0].last_outcomes)
    out.push_back(outcome.label.value_or(""));
  return out;
}

void expect_json(const RecordedRequest& request, const nlohmann::json& expected) {
  EXPECT_EQ(request.json(), expected) << request.body();
  // Comparing parsed values ignores layout, so this also pins the bytes: dump() writes compact
  // JSON with sorted keys, and a body of {"a": 1} would fail against {"a":1}.
  EXPECT_EQ(request.body(), request.json().dump());
}

std::string path_after(const RecordedRequest& request, std::string_view base) {
  if (!request.url().starts_with(base)) {
    ADD_FAILURE() << request.url() << " does not start with " << base;
    return {};
  }
  return request.url().substr(base.size());
}

std::vector<std::pair<std::string, std::string>> headers_of(const RecordedRequest& request) {
  return {request.request.headers.begin(), request.request.headers.end()};
}

std::string Built::message() const {
  if (service) return {};
  if (const auto* config = service.error().as<error::Config>()) return config->message;
  return service.error().display();
}

Built construct(std::string_view url) {
  auto list = std::make_shared<WarningsList>();
  WarningsScope scope(list);
  // Starts as an invalid URL error, which stays if parsing fails or the schema is unknown;
  // otherwise the constructor's own result, value or error, replaces it.
  Built built{std::unexpected(NotifyError::invalid_url(std::string(url))), {}};
  if (const auto parsed = parse_url(url))
    if (const auto* details = static_service_for_schema(parsed->schema))
      built.service = details->constructor(*parsed);
  built.warnings = list->take();
  return built;
}

// The argument goes through a file, so quotes, newlines and binary bytes need no shell escaping.
// File names depend only on the process id, so calls within one process must not overlap.
std::string python_run(const std::string& script, const std::string& argument) {
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("tw-arg-{}.txt", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out << argument;
  }
  const auto program =
      std::filesystem::temp_directory_path() / fmt::format("tw-prog-{}.py", ::getpid());
  {
    std::ofstream out(program, std::ios::binary);
    out << script;
  }
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}'", program.string(), path.string());
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  std::filesystem::remove(program);
  return output;
}

// Pairs keep their order and duplicates, and come back percent-decoded: ?a=x%20y&b= gives (a, "x
// y") and (b, "").
std::vector<std::pair<std::string, std::string>> python_query(const RecordedRequest& request) {
  const auto output = python_run(
      "import sys, json, urllib.parse; u = open(sys.argv[1]).read(); "
      "print(json.dumps(urllib.parse.parse_qsl(urllib.parse.urlsplit(u).query, "
      "keep_blank_values=True)))",
      request.url());
  // With exceptions turned off, empty or broken output parses to a discarded value, which the
  // is_array check catches.
  const auto parsed = nlohmann::json::parse(output, nullptr, false);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!parsed.is_array()) {
    ADD_FAILURE() << "python could not read " << request.url();
    return pairs;
  }
  for (const auto& pair : parsed) pairs.emplace_back(pair[0], pair[1]);
  return pairs;
}

std::vector<Part> python_parts(const RecordedRequest& request) {
  const auto content_type = request.header("Content-Type");
  if (!content_type) {
    ADD_FAILURE() << "no Content-Type";
    return {};
  }
  // Dumping the header as JSON yields a quoted literal Python can read, even when the boundary has
  // quotes. The list is evaluated before sys.argv is replaced, so sys.argv[1] is still the body's
  // path.
  const std::string program = fmt::format(
      "import runpy, sys\nsys.argv = ['parts', {}, sys.argv[1]]\n"
      "runpy.run_path('{}/tests/messenger/multipart_parts.py', run_name='__main__')\n",
      nlohmann::json(*content_type).dump(), TIDEWING_SOURCE_DIR);
  const std::string output = python_run(program, request.body());
  const auto parsed = nlohmann::json::parse(output, nullptr, false);
  if (!parsed.is_array()) {
    ADD_FAILURE() << "python could not read the body: " << output;
    return {};
  }
  std::vector<Part> parts;
  for (const auto& item : parsed) {
    Part part;
    // A JSON null leaves the field at its default, which keeps a missing name distinct from an
    // empty one.
    if (item["name"].is_string()) part.name = item["name"];
    if (item["filename"].is_string()) part.filename = item["filename"];
    if (item["content_type"].is_string()) part.content_type = item["content_type"];
    part.size = item["size"];
    part.text = item["text"];
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<std::string> part_names(const std::vector<Part>& parts) {
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.name.value_or("?"));
  return names;
}

}  // namespace tidewing::test::messenger
