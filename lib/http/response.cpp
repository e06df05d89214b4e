/*
 * Turns an HTTP response into what callers act on: success or a NotifyError, a retry delay, an
 * error text or a JSON value. The check functions pass an accepted status and send the rest to
 * status_error, which combines the Retry-After delay with a line of text taken from the body. JSON
 * reading tries a small one-pass reader first and falls back to the full parser. Apart from the
 * clock that retry_after reads for date values, the functions work from their arguments.
 */
#include "http/response.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/civil.hpp"
#include "base/env.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Duration seconds_duration(std::uint64_t seconds) {
  // Duration counts nanoseconds in 63 bits; longer delays saturate at its maximum, which the
  // engine treats like any other delay above its retry ceiling.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000);
  // The limit is 9223372036 seconds, about 292 years; converting more to nanoseconds would
  // overflow.
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

struct HttpDate {
  int year, month, day, hour, minute, second;
};

bool two_digits(std::string_view s, int& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// "Wed, 21 Oct 2015 07:28:00 GMT" and nothing looser.
std::optional<HttpDate> parse_http_date(std::string_view value) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto comma = value.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  if (std::find(std::begin(kDays), std::end(kDays), value.substr(0, comma)) == std::end(kDays))
    return std::nullopt;
  std::string_view rest = value.substr(comma + 2);
  std::string_view fields[5];
  // Splits "21 Oct 2015 07:28:00 GMT" into exactly five fields: a missing blank, or one left over
  // in the last field, rejects the value.
  for (int i = 0; i < 5; ++i) {
    const auto sp = rest.find(' ');
    if (i == 4) {
      if (sp != std::string_view::npos) return std::nullopt;
      fields[i] = rest;
    } else {
      if (sp == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    }
  }
  if (fields[4] != "GMT") return std::nullopt;
  HttpDate date{};
  if (!two_digits(fields[0], date.day) || date.day < 1 || date.day > 31) return std::nullopt;
  const std::string_view year = fields[2];
  if (year.size() != 4 ||
      !std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Four digits are certain here, so stoi can neither throw nor overflow.
  date.year = std::stoi(std::string(year));
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), fields[1]);
  if (month == std::end(kMonths)) return std::nullopt;
  date.month = static_cast<int>(month - std::begin(kMonths)) + 1;
  const std::string_view time = fields[3];
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
  if (!two_digits(time.substr(0, 2), date.hour) || !two_digits(time.substr(3, 2), date.minute) ||
      !two_digits(time.substr(6, 2), date.second))
    return std::nullopt;
  // Second 60 is allowed for a leap second; the sum in http_date_unix_seconds rolls it into the
  // next minute.
  if (date.hour > 23 || date.minute > 59 || date.second > 60) return std::nullopt;
  return date;
}

// For 07:28:00 this adds 7 * 3600 + 28 * 60 = 26880 to the seconds of the day's start.
std::int64_t http_date_unix_seconds(const HttpDate& d) {
  return unix_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) +
         d.hour * 3600 + d.minute * 60 + d.second;
}

}  // namespace

// Only the listed statuses pass, so 200 fails when it is not in the list, and an empty list
// accepts nothing.
Result<void> check_status(const HttpResponse& response, std::span<const std::uint16_t> statuses) {
  if (std::find(statuses.begin(), statuses.end(), response.status) != statuses.end()) return {};
  return std::unexpected(status_error(response));
}

Result<void> check_status(const Result<HttpResponse>& sent,
                          std::span<const std::uint16_t> statuses) {
  // Without a response there is no status to judge, so the send error goes on unchanged.
  if (!sent) return std::unexpected(sent.error());
  return check_status(*sent, statuses);
}

// Passes 200 to 299 and whatever `extra` adds; with 404 in it, a missing target counts as success.
Result<void> check_success(const HttpResponse& response, std::span<const std::uint16_t> extra) {
  if (is_success(response.status) ||
      std::find(extra.begin(), extra.end(), response.status) != extra.end())
    return {};
  return std::unexpected(status_error(response));
}

Result<void> check_success(const Result<HttpResponse>& sent, std::span<const std::uint16_t> extra) {
  if (!sent) return std::unexpected(sent.error());
  return check_success(*sent, extra);
}

NotifyError status_error(const HttpResponse& response, std::string text,
                         std::optional<Duration> default_delay) {
  // The server's own delay comes before the caller's default. Only 429 and 503 with a delay become
  // retry errors: a 500 with "Retry-After: 5" stays a plain status error, as does a 429 with
  // neither header nor default.
  std::optional<Duration> delay = retry_after(response);
  if (!delay) delay = default_delay;
  if (delay && (response.status == 429 || response.status == 503))
    return NotifyError::http_retry(response.status, delay, std::move(text));
  return NotifyError::http_status(response.status, std::move(text));
}

NotifyError status_error(const HttpResponse& response, std::optional<Duration> default_delay) {
  return status_error(response, response_error_text(response), default_delay);
}

std::string response_error_text(const HttpResponse& response) {
  // The body's words joined by single blanks, collected until one character more than
  // clean_line keeps: the rest of the body cannot show.
  const std::string_view body = response.body;
  std::string words;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < body.size() && chars <= utf8::kPeerTextChars) {
    const char32_t c = utf8::decode_next(body, pos);
    if (is_unicode_space(c)) {
      // Blanks are noted, not written, and only once a word exists, so leading and trailing ones
      // vanish and a run becomes one: "  a   b " gives "a b".
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) {
      words += ' ';
      ++chars;
      pending_space = false;
    }
    utf8::append(words, c);
    ++chars;
  }
  return utf8::clean_line(words);
}

std::optional<std::string> response_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (header_name_equals(n, name)) return v;
  return std::nullopt;
}

// Accepts a count of seconds or an HTTP date. "120" gives 120 seconds, "1.5" or "-5" is neither
// form and gives none, and a blank value counts as no header.
std::optional<Duration> retry_after(const HttpResponse& response) {
  auto header = response_header(response, "retry-after");
  if (!header) return std::nullopt;
  std::string_view value = *header;
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    for (char c : value) {
      // On overflow the builtin leaves a wrapped number in `seconds`, so it is replaced by the
      // maximum, which seconds_duration then turns into its longest delay.
      if (__builtin_mul_overflow(seconds, 10u, &seconds) ||
          __builtin_add_overflow(seconds, static_cast<std::uint64_t>(c - '0'), &seconds)) {
        seconds = std::numeric_limits<std::uint64_t>::max();
        break;
      }
    }
    return seconds_duration(seconds);
  }
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  const std::int64_t target_signed = http_date_unix_seconds(*date);
  // A date before 1970 becomes 0, since a negative number cast to unsigned would look like a far
  // future time.
  const std::uint64_t target = target_signed < 0 ? 0 : static_cast<std::uint64_t>(target_signed);
  const auto now = system_env()->now().time_since_epoch();
  if (now.count() < 0) return std::nullopt;
  const auto now_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // A date already past gives a delay of zero rather than none, so status_error does not put its
  // default in its place. The test also keeps the unsigned subtraction from wrapping.
  return seconds_duration(target > now_seconds ? target - now_seconds : 0);
}

namespace {

// Most replies are one object of a few members whose values are short strings without escapes,
// booleans or null: {"ok": true, "channel": "C1"}. Such a text is read here in one pass, into
// the value the full parser makes of it (a later member of a name replacing an earlier one).
// Any other text, or anything this reader is not sure of, gives none, and the full parser reads
// it: numbers, escapes, bytes from 0x80 up, nested values, and every error.
std::optional<nlohmann::json> flat_object(std::string_view text) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t'))
      ++i;
  };
  // A string with no escape and no byte the full parser checks on its own, after its quote.
  const auto plain_string = [&]() -> std::optional<std::string_view> {
    // Enters with `i` on the opening quote and leaves it just past the closing one: for {"ok": it
    // goes from 1 to 5 and returns the two bytes at 2.
    const std::size_t start = ++i;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') return text.substr(start, i++ - start);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  };
  const auto word = [&](std::string_view w) {
    // substr shortens at the end of the text, so a cut-off "tru" fails to match without reading
    // past it.
    if (text.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  nlohmann::json object = nlohmann::json::object();
  skip_space();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const auto name = plain_string();
      if (!name) return std::nullopt;
      skip_space();
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_space();
      if (i >= text.size()) return std::nullopt;
      nlohmann::json value;
      switch (text[i]) {
        case '"': {
          const auto string = plain_string();
          if (!string) return std::nullopt;
          value = std::string(*string);
          break;
        }
        case 't':
          if (!word("true")) return std::nullopt;
          value = true;
          break;
        case 'f':
          if (!word("false")) return std::nullopt;
          value = false;
          break;
        case 'n':
          if (!word("null")) return std::nullopt;
          break;
        default:
          return std::nullopt;
      }
      object[std::string(*name)] = std::move(value);
      skip_space();
      if (i < text.size() && text[i] == ',') {
        // The loop's first test wants a quote, so a comma right before '}' gives none and the full
        // parser decides.
        ++i;
        skip_space();
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  // Text after the closing brace gives up the whole result, so that the full parser judges it.
  if (i != text.size()) return std::nullopt;
  return object;
}

}  // namespace

std::optional<nlohmann::json> response_json(const HttpResponse& response) {
  // None from flat_object means no more than "not this simple form"; a discarded value from
  // read_json is what makes the result none.
  if (auto quick = flat_object(response.body)) return quick;
  auto value = read_json(response.body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> response_json_object(const HttpResponse& response) {
  auto value = response_json(response);
  // Arrays, strings and other valid JSON also give none, so callers can look up members without
  // testing the type.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // The replace handler writes U+FFFD for invalid UTF-8, where the strict one would throw. Strings
  // were returned above without quotes; other values come out as compact JSON, so [1, 2] gives
  // "[1,2]".
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tidewing
