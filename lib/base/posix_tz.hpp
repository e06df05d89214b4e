// The POSIX TZ rule that closes a compiled time-zone file (TZif, RFC 8536) and governs the
// times after its last transition: a reader over text and the offset in force at an instant.
// Text that does not read gives no rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tidewing {

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" (the TZif version 3 extensions
// included: a transition time may be negative or exceed 24 hours).
struct PosixTzRule {
  // The day a change happens on, at `time` seconds after that day's local midnight
  // (local time of the rule in force before the change).
  struct Day {
    enum class Kind : std::uint8_t {
      kJulian,        // Jn: 1..365, February 29 never counted
      kZeroBased,     // n: 0..365, February 29 counted in leap years
      kMonthWeekDay,  // Mm.w.d: weekday d (0 Sunday) of week w (5 the last) of month m
    };
    Kind kind = Kind::kMonthWeekDay;
    int number = 0;  // n of Jn and n
    int month = 0, week = 0, weekday = 0;
    std::int32_t time = 2 * 3600;
  };
  struct Dst {
    std::int32_t offset = 0;  // seconds east of UTC
    Day start, end;
  };
  std::int32_t std_offset = 0;  // seconds east of UTC
  std::optional<Dst> dst;

  std::int64_t offset_at(std::int64_t unix_seconds) const;
};

std::optional<PosixTzRule> parse_posix_tz(std::string_view text);

// The footer of a TZif file of version 2 or later: the TZ text between the file's last two
// newlines. Empty for a version 1 file, a file without one, or an empty footer.
std::string_view tzif_footer(std::string_view bytes);

}  // namespace tidewing
