/*
 * Converts between dates and Unix seconds with integer arithmetic alone. Both directions count
 * years from 1 March, which puts the leap day last, and group them in 400-year eras of 146097
 * days. The date text is built on the reverse conversion.
 */
#include "base/civil.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tidewing {

std::int64_t unix_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Rounds down for negative years: y = -1 gives -400 / 400 = -1, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  // Days since 1 March: for 1 May mp is 2 and 308 / 5 = 61, the length of March and April.
  const std::int64_t doy = (153 * mp + 2) / 5 + std::int64_t(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400;
}

CivilTime civil_from_unix(std::uint64_t s) {
  CivilTime t;
  const std::uint64_t sod = s % 86400;
  t.hour = unsigned(sod / 3600);
  t.minute = unsigned((sod % 3600) / 60);
  t.second = unsigned(sod % 60);
  const std::uint64_t z = s / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // Takes the leap days out first, so that dividing by 365 cannot run into the next year.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  t.day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  t.month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  t.year = std::int64_t(yoe + era * 400) + (t.month <= 2 ? 1 : 0);
  return t;
}

std::string format_date_text(std::uint64_t unix_seconds) {
  // Starts at Thursday because day 0, 1 January 1970, was one.
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime t = civil_from_unix(unix_seconds);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000",
                     kDays[(unix_seconds / 86400) % 7], t.day, kMonths[t.month - 1], t.year, t.hour,
                     t.minute, t.second);
}

}  // namespace tidewing
