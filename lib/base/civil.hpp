// Calendar arithmetic on Unix seconds (proleptic Gregorian, UTC).
#pragma once

#include <cstdint>
#include <string>

namespace tidewing {

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const CivilTime&) const = default;
};

// Unix seconds of that day's midnight UTC.
std::int64_t unix_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilTime civil_from_unix(std::uint64_t unix_seconds);
// "Thu, 01 Jan 1970 00:00:00 +0000": always UTC.
std::string format_date_text(std::uint64_t unix_seconds);

}  // namespace tidewing
