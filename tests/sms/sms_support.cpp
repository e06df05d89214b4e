#include "sms_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/paths.hpp"

namespace tidewing::test::sms {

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

namespace tidewing::test::sms {

nlohmann::json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, v] : list) out.push_back({k, v});
  return out;
}

std::vector<nlohmann::json> py_fields(Carried carried,
                                      const std::vector<RecordedRequest>& requests) {
  nlohmann::json input = nlohmann::json::array();
  for (const auto& r : requests) {
    if (carried == Carried::Query) {
      const auto q = r.url().find('?');
      input.push_back(q == std::string::npos ? std::string() : r.url().substr(q + 1));
    } else {
      input.push_back(r.body());
    }
  }
  const char* mode = carried == Carried::Json   ? "json"
                     : carried == Carried::None ? "none"
                                                : "pairs";
  const std::string out = python(
      std::string("import sys, json, urllib.parse\n"
                  "mode = '") +
          mode +
          "'\n"
          "out = []\n"
          "for text in json.loads(sys.stdin.read()):\n"
          "    if mode == 'json':\n"
          "        value = json.loads(text)\n"
          "        again = json.dumps(value, sort_keys=True, separators=(',', ':'), "
          "ensure_ascii=False)\n"
          "        out.append({'fields': value, 'sorted': again == text})\n"
          "    elif mode == 'pairs':\n"
          "        out.append({'fields': urllib.parse.parse_qsl(text, keep_blank_values=True), "
          "'sorted': True})\n"
          "    else:\n"
          "        out.append({'fields': None if text == '' else text, 'sorted': True})\n"
          "print(json.dumps(out))\n",
      input.dump());
  std::vector<nlohmann::json> fields;
  for (auto& item : nlohmann::json::parse(out)) {
    EXPECT_TRUE(item["sorted"].get<bool>()) << "JSON members not compact and sorted";
    fields.push_back(std::move(item["fields"]));
  }
  return fields;
}

void expect_plan(std::string_view url, Carried carried, const std::vector<Expected>& expected,
                 const std::vector<std::string>& labels, std::string body, std::uint16_t status) {
  SCOPED_TRACE(std::string(url));
  const Sent sent = send_text(url, std::move(body), {}, [status](RecordingPlatform& p) {
    p.set_fallback([status](const OutgoingRequest&) { return http_response(status); });
  });
  EXPECT_TRUE(sent.delivered());
  EXPECT_EQ(sent.outcomes(), labels);
  ASSERT_EQ(sent.requests.size(), expected.size());
  const auto fields = py_fields(carried, sent.requests);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto& r = sent.requests[i];
    EXPECT_EQ(r.method(), expected[i].method);
    std::string request_url = r.url();
    if (carried == Carried::Query) request_url = request_url.substr(0, request_url.find('?'));
    EXPECT_EQ(request_url, expected[i].url);
    EXPECT_EQ(r.request.headers, expected[i].headers);
    EXPECT_EQ(fields[i], expected[i].fields);
  }
}

void expect_refusals(std::span<const std::pair<std::string, std::string>> cases) {
  for (const auto& [url, text] : cases) EXPECT_EQ(refusal(url), text) << url;
}

std::string numbers_path(int count, int first) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    if (!out.empty()) out += "/";
    out += "1555" + std::to_string(1000000 + i);
  }
  return out;
}

}  // namespace tidewing::test::sms
