// Dates and time zones: zone names resolved against the system's time-zone database and the
// zone a notification's dates are written in; the civil-date arithmetic and the fixed UTC
// date text of mail headers are in base/civil.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil.hpp"

namespace tidewing {

class Regex;
class ZoneRules;

// UTC, or one entry of the time-zone database under the name it was found by. Zones are
// cheap handles into process-wide tables that live as long as the process.
class Zone {
 public:
  static Zone utc() { return Zone(); }
  bool is_utc() const { return name_ == nullptr; }
  // "UTC", or the database name (a link such as US/Pacific keeps its own name).
  std::string_view name() const;
  // Seconds east of UTC in force at `unix_seconds`.
  std::int64_t utc_offset(std::int64_t unix_seconds) const;
  bool operator==(const Zone& other) const { return name() == other.name(); }

 private:
  friend struct ZoneTable;
  Zone() = default;
  Zone(const std::string* name, const ZoneRules* rules) : name_(name), rules_(rules) {}
  const std::string* name_ = nullptr;  // null for UTC
  const ZoneRules* rules_ = nullptr;   // null for UTC
};

// Resolves a zone name: the UTC names ("utc", "z", "gmt", "etc/utc", "etc/gmt", "gmt0",
// "utc0", any case) give UTC; then an exact database name; then the first entry, in the walk
// order below, whose lower-cased name or lower-cased short form equals the lower-cased text.
//
// Walk order: one list of every name of the system database, zones and links together
// (the database on this system gives every link its own entry), sorted in ascending byte
// order of the names, so upper-case letters sort before lower-case ones: "pacific" gives
// Canada/Pacific before US/Pacific, "eastern" Canada/Eastern before US/Eastern, "jamaica"
// America/Jamaica before Jamaica. The short form of a name is its second and third
// "/"-separated components joined by "/" (America/Argentina/Buenos_Aires: Argentina/Buenos_Aires);
// a name without "/" has none.
std::optional<Zone> zone_from_name(std::string_view text);

// Every name of the walk list, in walk order.
const std::vector<std::string>& zone_names();

// The zone of the machine the process runs on, UTC when it cannot be determined.
Zone machine_zone();

// The zone a target's dates are written in: the target's own zone, else the asset's
// time-zone name when it resolves, else the machine's zone.
Zone notification_timezone(const std::optional<Zone>& target_zone,
                           std::optional<std::string_view> asset_timezone);

// RFC 3339 style time stamps: groups 1-6 the civil fields, 7 a fraction, 8 the "Z" mark,
// 9-11 the offset's sign, hours and minutes (the colon is optional).
inline constexpr std::string_view TIMESTAMP_PATTERN =
    R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))$)";
const Regex& timestamp_pattern();

}  // namespace tidewing
