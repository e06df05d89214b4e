#include "sms_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/paths.hpp"

namespace tidewing::test::sms {

std::vector<std::string> Sent::outcomes() const {
  std::vector<std::string> out;
  if (results.empty()) return out;
  for (const auto& outcome : results[0].last_outcomes) {
    std::string text = outcome.label.value_or("");
    if (outcome.error) text += ": " + outcome.error->display();
    out.push_back(std::move(text));
  }
  return out;
}

Sent send(std::string_view url, const Notification& notification,
          const std::function<void(RecordingPlatform&)>& script) {
  NotifyHarness h;
  if (script) script(*h.platform);
  h.add(url);
  Sent sent;
  sent.results = h.run(notification);
  sent.requests = h.platform->requests;
  return sent;
}

Sent send_text(std::string_view url, std::string body, std::string title,
               const std::function<void(RecordingPlatform&)>& script) {
  return send(url, text_notification(std::move(body), std::move(title)), script);
}

std::string refusal(std::string_view url) {
  NotifyHarness h;
  auto added = add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string python(const std::string& program, const std::string& input) {
  char pattern[] = "/tmp/tidewing-sms-XXXXXX";
  const char* dir_made = mkdtemp(pattern);
  if (!dir_made) {
    ADD_FAILURE() << "no temporary directory";
    return {};
  }
  const std::string dir = dir_made;
  std::ofstream(dir + "/check.py", std::ios::binary) << program;
  std::ofstream(dir + "/input", std::ios::binary) << input;
  const std::string cmd = std::string(kPython) + " " + dir + "/check.py < " + dir + "/input > " +
                          dir + "/output 2> " + dir + "/errors";
  const int rc = std::system(cmd.c_str());
  std::string out = read_all(dir + "/output");
  EXPECT_EQ(rc, 0) << read_all(dir + "/errors");
  std::system(("rm -rf " + dir).c_str());
  return out;
}

std::vector<std::pair<std::string, std::string>> py_form(const std::string& text) {
  const std::string out = python(
      "import sys, json, urllib.parse\n"
      "print(json.dumps(urllib.parse.parse_qsl(sys.stdin.buffer.read().decode(), "
      "keep_blank_values=True, strict_parsing=False)))\n",
      text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& pair : nlohmann::json::parse(out)) pairs.emplace_back(pair[0], pair[1]);
  return pairs;
}

nlohmann::json py_multipart(const std::string& content_type, const std::string& body) {
  const std::string out = python(
      "import sys, json, email, email.policy\n"
      "data = sys.stdin.buffer.read()\n"
      "head, _, rest = data.partition(b'\\n')\n"
      "msg = email.message_from_bytes(b'Content-Type: ' + head + b'\\r\\n\\r\\n' + rest,\n"
      "                               policy=email.policy.HTTP)\n"
      "parts = []\n"
      "for part in msg.iter_parts():\n"
      "    parts.append({'name': part.get_param('name', header='content-disposition'),\n"
      "                  'filename': part.get_filename(),\n"
      "                  'type': part.get('Content-Type'),\n"
      "                  'data': part.get_payload(decode=True).decode('utf-8', 'replace')})\n"
      "print(json.dumps({'multipart': msg.is_multipart(), 'parts': parts}))\n",
      content_type + "\n" + body);
  return nlohmann::json::parse(out);
}

bool py_sorted_compact(const std::string& body) {
  const std::string out = python(
      "import sys, json\n"
      "text = sys.stdin.buffer.read().decode()\n"
      "again = json.dumps(json.loads(text), sort_keys=True, separators=(',', ':'), "
      "ensure_ascii=False)\n"
      "print('same' if again == text else 'differs: ' + again)\n",
      body);
  return out == "same\n";
}

}  // namespace tidewing::test::sms
