#include "request_table.hpp"

#include <gtest/gtest.h>

#include "core/notifier.hpp"

namespace tidewing::test::chat {

namespace {

std::optional<std::string> python_base64(std::string_view text) {
  auto out = python(
      "import sys, base64\nsys.stdout.write(base64.b64decode(sys.stdin.read(), "
      "validate=True).decode())\n",
      text);
  return out;
}

void check_request(const RecordedRequest& sent, const ExpectedRequest& expected) {
  EXPECT_EQ(fmt::format("{} {}", method_text(sent.method()), sent.url()), expected.line);
  const auto lines = header_lines(sent);
  EXPECT_EQ(lines.size(), expected.headers.size()) << fmt::format("{}", fmt::join(lines, " | "));
  for (std::size_t i = 0; i < std::min(lines.size(), expected.headers.size()); ++i) {
    const std::string& want = expected.headers[i];
    if (want.ends_with(": *"))
      EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
    else
      EXPECT_EQ(lines[i], want);
  }
  switch (expected.kind) {
    case BodyKind::Json:
      EXPECT_EQ(sent.json(), expected.body);
      break;
    case BodyKind::Form:
      EXPECT_EQ(python_form(sent.body()), expected.body);
      break;
    case BodyKind::Raw:
      EXPECT_EQ(sent.body(), expected.body.get<std::string>());
      break;
  }
}

}  // namespace

std::vector<std::string> header_lines(const RecordedRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.request.headers) {
    if (header_name_equals(name, "Authorization") && value.starts_with("Basic ")) {
      const auto decoded = python_base64(std::string_view(value).substr(6));
      out.push_back(fmt::format("{}: Basic {}", name, decoded.value_or("<not base64>")));
    } else {
      out.push_back(fmt::format("{}: {}", name, value));
    }
  }
  return out;
}

nlohmann::json python_form(std::string_view body) {
  const auto out = python(
      "import sys, json, urllib.parse\n"
      "print(json.dumps(urllib.parse.parse_qsl(sys.stdin.read(), keep_blank_values=True, "
      "strict_parsing=True)))\n",
      body);
  if (!out) return "<not a form>";
  return nlohmann::json::parse(*out);
}

void check_rows(std::span<const RequestRow> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    if (!row.error.empty()) {
      NotifyHarness h;
      const auto added = add_target_url(h.notifier, row.url);
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().display(), row.error);
      continue;
    }
    Notification notification = text_notification(row.body, row.title);
    notification.input_format = row.input_format;
    const auto sent = send(row.url, notification);
    if (row.send_error.empty())
      EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
    else
      EXPECT_EQ(sent.errors(" | "), row.send_error);
    ASSERT_EQ(sent.requests.size(), row.requests.size());
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
      SCOPED_TRACE(i);
      check_request(sent.requests[i], row.requests[i]);
    }
  }
}

}  // namespace tidewing::test::chat
