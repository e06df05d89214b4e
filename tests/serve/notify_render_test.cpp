// The answers of a notify run: time stamps, level filtering, the JSON, text and HTML result,
// the event-stream wire form and the stream request rule.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/notify_run.hpp"

namespace tidewing::app::serve {
namespace notify_render_test {

// The defaults are a worked time: 1769846709 seconds is 2026-01-31 08:05:09 UTC, and 42999999
// nanoseconds is just short of 43 milliseconds. Callers pass string literals as the level, so the
// view stays valid however long the log line is kept.
CapturedLog line(std::string_view level, std::string message, std::int64_t seconds = 1769846709,
                 std::uint32_t nanos = 42999999, std::optional<std::string> service = {}) {
  return CapturedLog{std::move(message), std::move(service), seconds, nanos, level};
}

ApiRequest with_headers(HeaderList headers, QueryPairs query = {}) {
  ApiRequest r;
  r.headers = std::move(headers);
  r.query = std::move(query);
  return r;
}

TEST(NotifyRender, TimesAndLevels) {
  // 42.999999 milliseconds must print as 042: the fraction is cut, not rounded up to 043.
  EXPECT_EQ(format_log_time(line("INFO", "m")), "2026-01-31 08:05:09,042");
  // A time before 1970 becomes the epoch as a whole. The half second given with it is dropped too,
  // so the result ends in 000 and not in 500.
  EXPECT_EQ(format_log_time(line("INFO", "m", -5, 500000000)), "1970-01-01 00:00:00,000");
  const std::vector<CapturedLog> lines{line("DEBUG", "d"), line("INFO", "i"), line("ODD", "o"),
                                       line("ERROR", "e"), line("TRACE", "t")};
  auto messages = [](const std::vector<CapturedLog>& v) {
    std::string out;
    for (const auto& l : v) out += l.message;
    return out;
  };
  // The threshold is inclusive and the order of the lines is kept. The unknown level ODD passes at
  // 20 like INFO, while DEBUG and TRACE fall out.
  EXPECT_EQ(messages(filter_logs_by_level(lines, 20)), "ioe");
  EXPECT_EQ(messages(filter_logs_by_level(lines, 10)), "dioe");
  // TRACE needs a threshold below 10: it is missing at 10 and present at 5.
  EXPECT_EQ(messages(filter_logs_by_level(lines, 5)), "dioet");
  // 50 lies above ERROR, and the unknown level does not pass it either.
  EXPECT_EQ(messages(filter_logs_by_level(lines, 50)), "");
  EXPECT_EQ(outcome_name(3), "nomatch");
}

TEST(NotifyRender, ResultBodies) {
  // The second message already contains an escaped ampersand. In HTML it has to be escaped once
  // more so that a browser shows the text as logged; JSON and plain text carry both messages
  // without HTML escaping.
  const std::vector<CapturedLog> lines{line("INFO", "a < b & 'c'"), line("ERROR", "x &amp; \"y\"")};
  const std::string t = "2026-01-31 08:05:09,042";
  struct Row {
    HeaderList headers;
    std::uint16_t status;
    bool with_lines;
    std::string content_type, body;
  } rows[] = {
      {{{"accept", "application/json"}},
       200,
       true,
       "application/json",
       R"({"details":[["INFO",")" + t + R"(","a < b & 'c'"],["ERROR",")" + t +
           R"(","x &amp; \"y\""]],"error":null})"},
      {{{"accept", "application/json"}},
       424,
       false,
       "application/json",
       R"({"details":[],"error":"One or more notifications could not be sent"})"},
      {{{"content-type", "application/json"}},
       424,
       false,
       "application/json",
       R"({"details":[],"error":"One or more notifications could not be sent"})"},
      {{},
       200,
       true,
       "text/plain; charset=utf-8",
       t + " - INFO - a < b & 'c'\n" + t + " - ERROR - x &amp; \"y\""},
      {{{"accept", "*/*"}},
       424,
       false,
       "text/plain; charset=utf-8",
       "One or more notifications could not be sent"},
      {{{"accept", "text/*"}},
       200,
       true,
       "text/html; charset=utf-8",
       "<ul class=\"logs\"><li class=\"log_INFO\"><div class=\"log_time\">" + t +
           "</div><div class=\"log_level\">INFO</div><div class=\"log_msg\">a &lt; b &amp; "
           "&#x27;c&#x27;"
           "</div></li><li class=\"log_ERROR\"><div class=\"log_time\">" +
           t +
           "</div><div class=\"log_level\">ERROR</div><div class=\"log_msg\">x &amp;amp; "
           "&quot;y&quot;"
           "</div></li></ul>"},
      {{{"accept", "Text/HTML, */*"}},
       424,
       false,
       "text/html; charset=utf-8",
       "<ul class=\"logs\"></ul>"},
      {{{"content-type", "text/html"}},
       424,
       false,
       "text/html; charset=utf-8",
       "<ul class=\"logs\"></ul>"},
  };
  // Accept decides first, without regard to case, then the content type of the request. Neither
  // header, or an Accept of anything, gives plain text, while the text wildcard gives HTML.
  for (const auto& row : rows) {
    const ApiRequest r = with_headers(row.headers);
    const std::optional<std::string_view> message =
        row.status == 200
            ? std::nullopt
            : std::optional<std::string_view>("One or more notifications could not be sent");
    // The message is shown differently per form: JSON puts it in "error", the text form prints it
    // when there are no lines, and the HTML form leaves it out and gives an empty list.
    const ApiResponse a =
        render_result(r, row.status, row.with_lines ? lines : std::vector<CapturedLog>{}, message);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.content_type, row.content_type) << a.body;
    EXPECT_EQ(a.body, row.body);
  }
}

TEST(NotifyRender, EventStreamWireForm) {
  // The blank line ends the block, for comments as for events; a client acts on an event when it
  // reads that blank line.
  EXPECT_EQ(sse_comment("connected"), ": connected\n\n");
  EXPECT_EQ(sse_event("result", nlohmann::json{{"status", "NOMATCH"}}),
            "event: result\ndata: {\"status\":\"NOMATCH\"}\n\n");
  // The expected text is a raw string, so the line feed in the message stays a backslash and an n.
  // A real line feed would split the data field of an event in two.
  EXPECT_EQ(
      log_line_json(line("ERROR", "m\nn", 1769846709, 42999999, "json")).dump(),
      R"({"asctime":"2026-01-31 08:05:09,042","level":"ERROR","message":"m\nn","service":"json"})");
  // Without a service the key is still there and holds null, so readers can rely on all four keys.
  EXPECT_TRUE(log_line_json(line("INFO", "m"))["service"].is_null());

  // Accept entries are compared as whole media types, ignoring case and parameters, so a longer
  // name with the same beginning does not count. The query value is trimmed and its case ignored:
  // " Yes" streams, "on" does not.
  struct Row {
    HeaderList headers;
    QueryPairs query;
    bool streams;
  } rows[] = {
      {{{"accept", "application/json, Text/Event-Stream;q=0.5"}}, {}, true},
      {{{"accept", "text/event-stream-x"}}, {}, false},
      {{}, {{"stream", "true"}}, true},
      {{}, {{"stream", " Yes"}}, true},
      {{}, {{"stream", "no"}}, false},
      {{}, {{"stream", "on"}}, false},
      {{}, {}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(wants_stream(with_headers(row.headers, row.query)), row.streams)
        << (row.headers.empty() ? row.query[0].second : row.headers[0].second);
}

}  // namespace notify_render_test
}  // namespace tidewing::app::serve
