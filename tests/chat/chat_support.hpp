// What the chat service tests share: one run of a notification through the real engine on the
// recording platform, and the Debian Python checks (JSON writing, multipart parsing).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/send.hpp"

namespace tidewing::test::chat {

using test::send;
using test::Sent;

// As send, with the target taken from a configuration fetched over HTTPS (a remote source).
Sent send_from_https_config(std::string_view url, const Notification& notification,
                            const std::function<void(RecordingPlatform&)>& script = {});

// What `interpreter` (a command line) prints running `program` with `input` on standard
// input, or none when it failed.
std::optional<std::string> program_output(const std::string& interpreter, std::string_view program,
                                          std::string_view input);
// program_output under the Debian Python.
std::optional<std::string> python(std::string_view program, std::string_view input);
// json.dumps(sort_keys=True, separators=(',', ':'), ensure_ascii=False) of the parsed text.
std::optional<std::string> python_sorted_json(std::string_view text);

struct ReceivedPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};
// The parts of a multipart/form-data body as Python's email parser reads them.
std::optional<std::vector<ReceivedPart>> python_multipart(const RecordedRequest& request);

}  // namespace tidewing::test::chat
