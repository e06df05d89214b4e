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
#include "support/send.hpp"

namespace tidewing::test::sms {

using test::send;
using test::Sent;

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

namespace tidewing::test::sms {

// How a gateway carries its fields: a JSON body, a form body, the query of the URL, or nothing.
enum class Carried { Json, Form, Query, None };

// One request a plan must send. `fields` is the JSON body (as json.loads reads it), or the form
// or query pairs (as urllib.parse.parse_qsl(keep_blank_values=True) reads them) as an array of
// [name, value] arrays; `url` is the request URL without its query when the fields ride in it.
struct Expected {
  HttpMethod method = HttpMethod::Post;
  std::string url;
  HeaderList headers;  // exactly these, in this order
  nlohmann::json fields;
};

// The pairs of a form or query as the JSON array Expected::fields compares with.
nlohmann::json pairs(std::initializer_list<std::pair<std::string, std::string>> list);

// Sends `body` (no title) to `url`, every request answered with `status`, and checks every request
// field by field, with Python's parsers; JSON bodies must also be compact with their members in
// ascending order. `labels` are the outcome labels of the delivery, in order.
void expect_plan(std::string_view url, Carried carried, const std::vector<Expected>& expected,
                 const std::vector<std::string>& labels, std::string body = "hello",
                 std::uint16_t status = 200);

// The fields of every request, parsed by Python (one interpreter run for all of them).
std::vector<nlohmann::json> py_fields(Carried carried,
                                      const std::vector<RecordedRequest>& requests);

// The refusal table of a family: every URL must give exactly its "Name: text" error.
void expect_refusals(std::span<const std::pair<std::string, std::string>> cases);

// `count` distinct valid numbers, "1555" and seven digits each, joined by "/" (a path).
std::string numbers_path(int count, int first = 0);

}  // namespace tidewing::test::sms
