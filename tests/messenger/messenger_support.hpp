// What the messenger tests share: one notification through the real notifier on the
// recording platform, the request path after a vendor base, and multipart bodies read back by
// Python's e-mail parser.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment.hpp"
#include "core/notifier_types.hpp"
#include "support/send.hpp"

namespace tidewing::test::messenger {

using test::Sent;

using Script = std::function<void(NotifyHarness&)>;

Sent send(std::string_view url, const Notification& notification, const Script& script = {});
Sent send_text(std::string_view url, std::string body = "B", std::string title = {},
               const Script& script = {});

Notification with_attachments(std::string body, std::vector<Attachment> attachments);
Attachment blob(std::string name, std::string mime, std::size_t size);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The labels of the first target's outcomes, in the order they were recorded.
std::vector<std::string> labels(const Sent& sent);
// The body parsed equals `expected`, and is written compactly with its members in byte order.
void expect_json(const RecordedRequest& request, const nlohmann::json& expected);

// The request URL after `base`; a test failure (and "") when it does not start with it.
std::string path_after(const RecordedRequest& request, std::string_view base);
// Header names and values in order.
std::vector<std::pair<std::string, std::string>> headers_of(const RecordedRequest& request);

// A service built from its URL by its kind's constructor, with the warnings it pushed.
struct Built {
  Result<std::unique_ptr<NotifyService>> service;
  std::vector<std::string> warnings;

  // The configuration error's message, or "" when the service was built.
  std::string message() const;
  template <class T>
  const T& as() const {
    return dynamic_cast<const T&>(**service);
  }
};
Built construct(std::string_view url);

// Runs a Python program with /usr/bin/python3; `argument` reaches it as the path of a file
// holding it (sys.argv[1]). Its standard output.
std::string python_run(const std::string& program, const std::string& argument);

// The query of a request URL as Python's urllib.parse.parse_qsl reads it.
std::vector<std::pair<std::string, std::string>> python_query(const RecordedRequest& request);

struct Part {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::size_t size = 0;
  std::string text;
};
// The multipart parts as Python's e-mail parser reads them.
std::vector<Part> python_parts(const RecordedRequest& request);
std::vector<std::string> part_names(const std::vector<Part>& parts);

}  // namespace tidewing::test::messenger
