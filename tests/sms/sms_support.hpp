// What the SMS tests share: one notification through the real notifier, refusals with their
// texts, and Python's own parsers for the bodies the services write.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "support/notify_harness.hpp"

namespace tidewing::test::sms {

struct Sent {
  std::vector<TargetResult> results;
  std::vector<RecordedRequest> requests;

  bool delivered() const { return results.size() == 1 && results[0].delivered(); }
  // "label: error" per outcome of the last attempt, "label" for an accepted one.
  std::vector<std::string> outcomes() const;
};

// One notification to one URL; `script` answers the requests.
Sent send(std::string_view url, const Notification& notification,
          const std::function<void(RecordingPlatform&)>& script = {});
Sent send_text(std::string_view url, std::string body = "hello", std::string title = {},
               const std::function<void(RecordingPlatform&)>& script = {});

// The configuration error a refused URL gives ("" when it is accepted).
std::string refusal(std::string_view url);

// Runs a Python program (under the Debian interpreter) on `input`; its standard output.
std::string python(const std::string& program, const std::string& input);
// urllib.parse.parse_qsl(keep_blank_values=True) of a form body or query, as JSON pairs.
std::vector<std::pair<std::string, std::string>> py_form(const std::string& text);
// The multipart body parsed by Python's email parser: one JSON object per part with
// "name", "filename", "type" and "data".
nlohmann::json py_multipart(const std::string& content_type, const std::string& body);
// True when the body is exactly json.dumps(sort_keys=True, separators=(',', ':'),
// ensure_ascii=False) of json.loads(body).
bool py_sorted_compact(const std::string& body);

}  // namespace tidewing::test::sms
