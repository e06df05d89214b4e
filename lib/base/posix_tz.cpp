/*
 * Reads a POSIX TZ rule and works out the UTC offset it gives at an instant. parse_posix_tz drives
 * a cursor over the text and gives up at the first part that does not read. offset_at then turns
 * the rule's two yearly changes into UTC instants for the years around the one asked about and
 * takes the offset set by the latest change not after it. tzif_footer cuts the rule text out of a
 * compiled zone file, as a view into the caller's bytes.
 */
#include "base/posix_tz.hpp"

#include <algorithm>
#include <limits>

#include "base/civil.hpp"

namespace tidewing {

namespace {

constexpr std::int64_t kDay = 86400;
// The Gregorian calendar, weekdays included, repeats every 400 years.
constexpr std::int64_t kCycle = 146097 * kDay;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a POSIX TZ string front to back; every reader leaves `pos` alone when it fails.
struct TzText {
  std::string_view text;
  std::size_t pos = 0;

  char peek() const { return pos < text.size() ? text[pos] : '\0'; }
  bool at_end() const { return pos == text.size(); }
  bool skip(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }

  // An alphabetic name, or any of letters, digits, '+' and '-' between '<' and '>'.
  bool name() {
    std::size_t i = pos;
    if (peek() == '<') {
      ++i;
      while (i < text.size() &&
             (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-'))
        ++i;
      // An empty "<>" and a name without its closing ">" are refused.
      if (i == pos + 1 || i >= text.size() || text[i] != '>') return false;
      pos = i + 1;
      return true;
    }
    while (i < text.size() && is_alpha(text[i])) ++i;
    if (i == pos) return false;
    pos = i;
    return true;
  }

  // Takes at most max_digits digits and leaves any further digit in place, where the next expected
  // separator then fails to match. The callers ask for three digits at most, so `value` cannot
  // overflow.
  std::optional<int> number(int max_digits, int max_value) {
    std::size_t i = pos;
    int value = 0;
    while (i < text.size() && is_digit(text[i]) && int(i - pos) < max_digits)
      value = value * 10 + (text[i++] - '0');
    if (i == pos || value > max_value) return std::nullopt;
    pos = i;
    return value;
  }

  // [+|-]hh[:mm[:ss]] in seconds.
  std::optional<std::int32_t> duration(int max_hours) {
    const std::size_t start = pos;
    int sign = 1;
    if (!skip('+') && skip('-')) sign = -1;
    auto hours = number(3, max_hours);
    // Absent minutes and seconds count as zero; they become none only when a ":" was read without
    // a valid number after it. "-5:30" gives -(5 * 3600 + 30 * 60) = -19800.
    std::optional<int> minutes = 0, seconds = 0;
    if (hours && skip(':')) {
      minutes = number(2, 59);
      if (minutes && skip(':')) seconds = number(2, 59);
    }
    if (!hours || !minutes || !seconds) {
      pos = start;
      return std::nullopt;
    }
    return sign * (*hours * 3600 + *minutes * 60 + *seconds);
  }

  // The first character picks the form: "J", "M" or a bare number. Without a "/time" part, the
  // Day's default of 02:00 stands.
  std::optional<PosixTzRule::Day> day() {
    using Kind = PosixTzRule::Day::Kind;
    PosixTzRule::Day d;
    if (skip('J')) {
      d.kind = Kind::kJulian;
      auto n = number(3, 365);
      if (!n || *n < 1) return std::nullopt;
      d.number = *n;
    } else if (skip('M')) {
      d.kind = Kind::kMonthWeekDay;
      auto m = number(2, 12);
      if (!m || *m < 1 || !skip('.')) return std::nullopt;
      auto w = number(1, 5);
      if (!w || *w < 1 || !skip('.')) return std::nullopt;
      auto wd = number(1, 6);
      if (!wd) return std::nullopt;
      d.month = *m, d.week = *w, d.weekday = *wd;
    } else {
      d.kind = Kind::kZeroBased;
      auto n = number(3, 365);
      if (!n) return std::nullopt;
      d.number = *n;
    }
    if (skip('/')) {
      auto t = duration(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }
};

// Plain division rounds toward zero, which would put instants before 1970 one step too late: -1 /
// 86400 is 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  return unix_from_civil(year, month, day) / kDay;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t year_of(std::int64_t unix_seconds) {
  // 31556952 is the mean Gregorian year in seconds, kCycle / 400. The estimate can miss near a
  // year's boundary, so the two loops move it until the instant lies within the year.
  std::int64_t y = 1970 + floor_div(unix_seconds, 31556952);
  while (unix_from_civil(y, 1, 1) > unix_seconds) --y;
  while (unix_from_civil(y + 1, 1, 1) <= unix_seconds) ++y;
  return y;
}

// The day (days since 1970-01-01) that `d` names in `year`.
std::int64_t rule_day(const PosixTzRule::Day& d, std::int64_t year) {
  using Kind = PosixTzRule::Day::Kind;
  switch (d.kind) {
    case Kind::kJulian:
      // Day 60 means March 1 in every year. In a leap year February 29 sits before it, so days
      // from 60 on move one further.
      return days_from_civil(year, 1, 1) + d.number - 1 + (is_leap(year) && d.number >= 60 ? 1 : 0);
    case Kind::kZeroBased:
      return days_from_civil(year, 1, 1) + d.number;
    case Kind::kMonthWeekDay:
      break;
  }
  const std::int64_t first = days_from_civil(year, unsigned(d.month), 1);
  const std::int64_t next = d.month == 12 ? days_from_civil(year + 1, 1, 1)
                                          : days_from_civil(year, unsigned(d.month + 1), 1);
  const std::int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  // First the wanted weekday on or after the 1st, then whole weeks. For M10.5.0 in 2024, October 1
  // is a Tuesday, so the first Sunday is the 6th; four weeks more is November 3, past the month,
  // and the loop steps back to October 27.
  std::int64_t day = first + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
  while (day >= next) day -= 7;
  return day;
}

}  // namespace

std::optional<PosixTzRule> parse_posix_tz(std::string_view text) {
  TzText in{text};
  PosixTzRule rule;
  if (!in.name()) return std::nullopt;
  const auto std_west = in.duration(24);
  if (!std_west) return std::nullopt;
  // POSIX counts hours west of UTC as positive, while the rule stores seconds east, hence the
  // negation: "CET-1" reads as -3600 and is stored as 3600.
  rule.std_offset = -*std_west;
  if (in.at_end()) return rule;
  if (!in.name()) return std::nullopt;
  PosixTzRule::Dst dst;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset.
  dst.offset = rule.std_offset + 3600;
  if (in.peek() != ',') {
    const auto dst_west = in.duration(24);
    if (!dst_west) return std::nullopt;
    dst.offset = -*dst_west;
  }
  // A daylight name must be followed by both change days; "EST5EDT" alone gives no rule.
  if (!in.skip(',')) return std::nullopt;
  auto start = in.day();
  if (!start || !in.skip(',')) return std::nullopt;
  auto end = in.day();
  if (!end || !in.at_end()) return std::nullopt;
  dst.start = *start;
  dst.end = *end;
  rule.dst = dst;
  return rule;
}

std::int64_t PosixTzRule::offset_at(std::int64_t unix_seconds) const {
  if (!dst) return std_offset;
  // The same instant of the 400-year cycle that starts in 1970 has the same offset.
  const std::int64_t at = ((unix_seconds % kCycle) + kCycle) % kCycle;
  const std::int64_t year = year_of(at + std_offset);
  // The last change at or before `at`: a change of the year before may fall into this one
  // (a time past 24 hours), one of the next year into this one's end (a negative time).
  std::int64_t last_change = std::numeric_limits<std::int64_t>::min();
  std::int64_t offset = std_offset;
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    // Each change is written in the local time in force before it, so the start subtracts the
    // standard offset and the end the daylight one. For "CET-1CEST,M3.5.0,M10.5.0/3" both changes
    // come out at 01:00 UTC.
    const std::int64_t start = rule_day(dst->start, y) * kDay + dst->start.time - std_offset;
    const std::int64_t end = rule_day(dst->end, y) * kDay + dst->end.time - dst->offset;
    const std::pair<std::int64_t, std::int32_t> changes[2] = {{start, dst->offset},
                                                              {end, std_offset}};
    // Where daylight time spans the new year, the end comes first within a calendar year. Visiting
    // the changes in time order matters because a later visit wins a tie in the test below.
    const bool end_first = end < start;
    for (int i = 0; i < 2; ++i) {
      const auto& [when, after] = changes[end_first ? 1 - i : i];
      // The ">=" lets a start at the very instant of the previous year's end win, so a rule such
      // as "EST5EDT,0/0,J365/25" stays on daylight time all year.
      if (when <= at && when >= last_change) {
        last_change = when;
        offset = after;
      }
    }
  }
  return offset;
}

std::string_view tzif_footer(std::string_view bytes) {
  if (bytes.size() < 6 || bytes.substr(0, 4) != "TZif" || bytes[4] < '2' || bytes.back() != '\n')
    return {};
  // The search starts before the closing newline, so it finds the one that opens the footer. For a
  // file ending in newline, "UTC0", newline, the result is "UTC0".
  const std::size_t open = bytes.rfind('\n', bytes.size() - 2);
  if (open == std::string_view::npos) return {};
  return bytes.substr(open + 1, bytes.size() - open - 2);
}

}  // namespace tidewing
