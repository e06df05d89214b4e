/*
 * Checks how a reply becomes a value, an error or a finished step. check_status and check_success
 * let accepted statuses through and turn the others into errors, where a Retry-After header or a
 * given delay can make it a retry error with a wait; a failure from before the reply passes
 * through unchanged. Error texts and JSON bodies are checked on their own. The last tests build a
 * request together with its handler and hand replies straight to the handler, so no connection is
 * made.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/time.hpp"
#include "http/response.hpp"

namespace tidewing {
namespace response_check_test {

using namespace std::chrono_literals;

HttpResponse response(std::uint16_t status, std::string body = {}, HeaderList headers = {}) {
  return HttpResponse{std::move(headers), std::move(body), status};
}

TEST(ResponseChecks, StatusLists) {
  static constexpr std::uint16_t k200[] = {200};
  static constexpr std::uint16_t k201_200[] = {201, 200};
  EXPECT_TRUE(check_status(response(200), k200).has_value());
  EXPECT_TRUE(check_status(response(200), k201_200).has_value());
  // 204 is a success, yet a list with only 200 in it refuses it; check_success below takes it.
  auto no_content = check_status(response(204), k200);
  ASSERT_FALSE(no_content.has_value());
  ASSERT_TRUE(no_content.error().is<error::HttpStatus>());
  EXPECT_EQ(no_content.error().as<error::HttpStatus>()->status, 204);
  EXPECT_TRUE(check_success(response(204)).has_value());
  EXPECT_FALSE(check_success(response(300)).has_value());
  // A reply that never came keeps its own error, whatever statuses are allowed.
  const Result<HttpResponse> failed = std::unexpected(NotifyError::transient("boom"));
  EXPECT_EQ(check_status(failed, k200).error().display(), "transport error: boom");
  EXPECT_EQ(check_success(failed).error().display(), "transport error: boom");
  static constexpr std::uint16_t extra[] = {404};
  EXPECT_TRUE(check_success(response(404), extra).has_value());
}

TEST(ResponseChecks, RetryDelays) {
  const HeaderList after30 = {{"retry-after", "30"}};
  auto limited = status_error(response(429, "slow", after30), "slow");
  ASSERT_TRUE(limited.is<error::HttpRetry>());
  EXPECT_EQ(limited.as<error::HttpRetry>()->delay, 30s);
  // Retry-After alone doesn't make a retry error: 500 with the same header stays a plain status
  // error.
  EXPECT_TRUE(status_error(response(500, "", after30), "").is<error::HttpStatus>());
  auto unavailable = status_error(response(503), 5s);
  ASSERT_TRUE(unavailable.is<error::HttpRetry>());
  EXPECT_EQ(unavailable.as<error::HttpRetry>()->delay, 5s);
  // A 503 with neither header nor given delay is a plain status error.
  EXPECT_TRUE(check_success(response(503)).error().is<error::HttpStatus>());
}

TEST(ResponseChecks, RetryAfterValues) {
  struct Case {
    std::string value;
    std::optional<Duration> delay;
  };
  // Seconds must be digits only, though a blank after them is ignored; a number too large for the
  // type gives Duration::max() instead of wrapping. A date already past gives 0s. Dates must have
  // one fixed form: three-letter day name, two-digit day and hour, single spaces, the month's
  // exact case and GMT.
  const std::vector<Case> cases = {
      {"0", 0s},
      {"120 ", 120s},
      {"99999999999999999999", Duration::max()},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
      {"Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
      {"Wednesday, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 1 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 7:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015  07:28:00 GMT", std::nullopt},
      {"Wed, 21 oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_after(response(429, "", {{"Retry-After", c.value}})), c.delay) << c.value;
  EXPECT_EQ(retry_after(response(429)), std::nullopt);

  // A date in the future gives the seconds until then (within the test's own run time).
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The day 400 days from now, as whole days since 1970; the division drops the time of day.
  const auto days = (now + 86400 * 400) / 86400;
  const auto civil = civil_from_unix(static_cast<std::uint64_t>(days * 86400));
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day name is Mon whatever the date falls on, so the value must be read without checking the
  // two against each other.
  const std::string future = fmt::format("Mon, {:02} {} {:04} 00:00:10 GMT", civil.day,
                                         months[civil.month - 1], civil.year);
  auto delay = retry_after(response(503, "", {{"retry-after", future}}));
  ASSERT_TRUE(delay.has_value()) << future;
  const auto expected = std::chrono::seconds(days * 86400 + 10 - now);
  // now was taken before the call, so the delay can only be equal or shorter; five seconds allow
  // for a slow run.
  EXPECT_LE(*delay, expected);
  EXPECT_GE(*delay, expected - 5s);
}

TEST(ResponseChecks, ErrorTextAndJson) {
  EXPECT_EQ(response_error_text(response(500, std::string(250, 'x'))),
            std::string(200, 'x') + "...");
  // Exactly 200 characters are kept whole; the dots come only with the 201st.
  EXPECT_EQ(response_error_text(response(500, std::string(200, 'y'))), std::string(200, 'y'));
  EXPECT_EQ(response_error_text(response(500, "a\n\n  b")), "a b");
  EXPECT_EQ(response_error_text(response(500, " \t\r\n")), "");
  // U+2003 and U+00A0 count as white space too, so the first becomes a plain space and the second,
  // at the end, goes.
  EXPECT_EQ(response_error_text(response(500,
                                         "a\xE2\x80\x83"
                                         "b\xC2\xA0")),
            "a b");
  EXPECT_EQ(response_error_text(response(500, "bad\xFFz")), "bad\xEF\xBF\xBDz");
  // 200 characters counted as scalar values, not bytes.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\xC3\xA9";
  // 201 characters of two bytes make 402 bytes; cutting to 200 characters leaves 400.
  EXPECT_EQ(response_error_text(response(500, wide)), wide.substr(0, 400) + "...");
  EXPECT_EQ(response_json(response(200, "[1] word")), std::nullopt);
  EXPECT_EQ(response_json(response(200, "  {}  ")), nlohmann::json::object());
  EXPECT_EQ(response_header(response(200, "", {{"x-a", "1"}, {"x-a", "2"}}), "X-A"), "1");
}

// Replies the quick reader of flat objects takes, and the ones it leaves to the full parser,
// all read as the full parser reads them: the same value, of the same types, or none.
TEST(ResponseChecks, JsonRepliesReadAsTheFullParserReadsThem) {
  // The row with an explicit length of 13 keeps its closing zero byte, which a plain C string
  // would lose.
  const std::vector<std::string> bodies = {
      R"({"ok": true, "channel": "C1"})",
      R"({"ok":false,"error":"channel_not_found"})",
      " \t\r\n{ \"a\" : null , \"b\":\"\" }\n",
      R"({"": "empty name"})",
      R"({"a": "first", "a": "last"})",       // the later member wins
      R"({"a": "x\u0041", "b": "q\"uote"})",  // escapes
      R"({"a": 1, "b": -2, "c": 1.5e3})",     // numbers
      R"({"a": {"b": true}, "c": [1]})",      // nested values
      "{\"caf\xC3\xA9\": \"\xE2\x82\xAC\"}",  // UTF-8
      "{\"bad\": \"\xFF\"}",                  // invalid UTF-8
      "{\"tab\": \"a\tb\"}",                  // a raw control character
      "{\"del\": \"a\x7F\"}",
      "\xEF\xBB\xBF{\"bom\": true}",
      R"({"ok": true)",
      R"({"ok": true,})",
      R"({"ok" true})",
      R"({"ok": tru})",
      R"({"ok": true} x)",
      R"({"ok": truex})",
      R"({ok: true})",
      R"({"ok": True})",
      std::string("{\"ok\": true}\0", 13),
      "{",
      "",
      "ok",
      "[1]",
      "\"s\"",
      "true",
      "{}"};
  for (const auto& body : bodies) {
    // Passing false turns exceptions off: a body that doesn't parse comes back as a discarded
    // value.
    const auto full = nlohmann::json::parse(body, nullptr, false);
    const auto read = response_json(response(200, body));
    if (full.is_discarded()) {
      EXPECT_EQ(read, std::nullopt) << body;
      continue;
    }
    ASSERT_TRUE(read) << body;
    EXPECT_EQ(*read, full) << body;
    // Comparing with == treats 1 and 1.0 as equal, so the printed text is compared as well to
    // catch a number of the wrong type.
    EXPECT_EQ(read->dump(), full.dump()) << body;
  }
}

}  // namespace response_check_test
}  // namespace tidewing

namespace tidewing {
namespace response_check_test {

bool is_done(const PlanStep& step) { return std::holds_alternative<plan::Done>(step.kind); }
// Empty text means the step isn't a failure, so comparing with a real message also checks the kind
// of step.
std::string failure(const PlanStep& step) {
  auto* f = std::get_if<plan::Failed>(&step.kind);
  return f ? f->error.display() : "";
}

TEST(PreparedRequests, ReadyMadeHandlers) {
  static constexpr std::uint16_t k200[] = {200};
  // A new request and handler are built for each reply, so no handler runs twice.
  auto listed = expect_status(new_request(HttpMethod::Get, "http://h/"), k200);
  EXPECT_EQ(listed.request.url, "http://h/");
  EXPECT_FALSE(is_done(listed.handler(HttpResponse{{}, "", 204})));
  auto again = expect_status(new_request(HttpMethod::Get, "http://h/"), k200);
  EXPECT_TRUE(is_done(again.handler(HttpResponse{{}, "", 200})));
  auto error = expect_status(new_request(HttpMethod::Get, "http://h/"), k200);
  EXPECT_EQ(failure(error.handler(std::unexpected(NotifyError::transient("down")))),
            "transport error: down");

  auto any = expect_success(new_request(HttpMethod::Get, "http://h/"));
  EXPECT_TRUE(is_done(any.handler(HttpResponse{{}, "", 204})));
  auto not_found = expect_success(new_request(HttpMethod::Get, "http://h/"));
  // The handler puts the body's text into the error with its white space collapsed.
  EXPECT_EQ(failure(not_found.handler(HttpResponse{{}, "no such  thing\n", 404})),
            NotifyError::http_status(404, "no such thing").display());
}

TEST(PreparedRequests, AgentFromTheAsset) {
  const Asset asset = default_asset();
  const SendContext context{asset, {}, {}, {}, {}, system_env(), nullptr};
  auto r = new_request_with_agent(context, HttpMethod::Post, "http://h/");
  EXPECT_EQ(r.headers, (HeaderList{{"User-Agent", asset.app_id}}));
  // Keeps the comparison above from passing with two empty strings.
  EXPECT_FALSE(asset.app_id.empty());
}

}  // namespace response_check_test
}  // namespace tidewing
