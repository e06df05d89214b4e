#include "core/time.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/civil.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

// The tz database defines "Factory" as a zone whose offset is always 0; the date library
// leaves it out of its list although the system ships it, so it joins the list here.
constexpr std::string_view kFixedZeroZones[] = {"Factory"};
constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo";

std::string short_form(std::string_view name) {
  const std::size_t first = name.find('/');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = name.substr(first + 1);
  const std::size_t second = rest.find('/');
  if (second == std::string_view::npos) return std::string(rest);
  const std::size_t third = rest.find('/', second + 1);
  return std::string(rest.substr(0, third));
}

}  // namespace

struct ZoneTable {
  struct Entry {
    std::string name;
    std::string lower;
    std::string short_lower;
    const date::time_zone* rules = nullptr;
  };
  std::vector<std::unique_ptr<Entry>> entries;  // walk order; pointers stay put
  std::vector<std::string> names;

  ZoneTable() {
    try {
      for (const auto& zone : date::get_tzdb().zones) add(zone.name(), &zone);
    } catch (const std::exception&) {
      // No readable database: only UTC resolves.
    }
    for (std::string_view name : kFixedZeroZones) {
      struct stat st;
      const std::string path = std::string(kZoneInfoDir) + "/" + std::string(name);
      const bool listed = std::any_of(entries.begin(), entries.end(),
                                      [&](const auto& e) { return e->name == name; });
      if (!listed && ::stat(path.c_str(), &st) == 0) add(name, nullptr);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
    for (const auto& e : entries) names.push_back(e->name);
  }

  void add(std::string_view name, const date::time_zone* rules) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    e->lower = unicode_lower(name);
    e->short_lower = unicode_lower(short_form(name));
    e->rules = rules;
    entries.push_back(std::move(e));
  }

  static const ZoneTable& get() {
    static const ZoneTable table;
    return table;
  }

  static Zone zone(const Entry& e) { return Zone(&e.name, e.rules); }
};

std::string_view Zone::name() const { return name_ ? std::string_view(*name_) : "UTC"; }

std::int64_t Zone::utc_offset(std::int64_t unix_seconds) const {
  if (!rules_) return 0;
  try {
    const date::sys_seconds at{std::chrono::seconds(unix_seconds)};
    return rules_->get_info(at).offset.count();
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<Zone> zone_from_name(std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode_lower(trimmed);
  static constexpr std::array<std::string_view, 7> kUtcNames = {"utc",     "z",    "gmt", "etc/utc",
                                                                "etc/gmt", "gmt0", "utc0"};
  if (std::find(kUtcNames.begin(), kUtcNames.end(), lower) != kUtcNames.end()) return Zone::utc();
  const ZoneTable& table = ZoneTable::get();
  const auto exact =
      std::lower_bound(table.entries.begin(), table.entries.end(), trimmed,
                       [](const auto& e, std::string_view name) { return e->name < name; });
  if (exact != table.entries.end() && (*exact)->name == trimmed) return ZoneTable::zone(**exact);
  for (const auto& e : table.entries) {
    if (e->lower == lower || (!e->short_lower.empty() && e->short_lower == lower))
      return ZoneTable::zone(*e);
  }
  return std::nullopt;
}

const std::vector<std::string>& zone_names() { return ZoneTable::get().names; }

Zone machine_zone() {
  static const Zone zone = [] {
    try {
      const date::time_zone* current = date::current_zone();
      if (current) {
        if (auto z = zone_from_name(current->name())) return *z;
      }
    } catch (const std::exception&) {
    }
    return Zone::utc();
  }();
  return zone;
}

Zone notification_timezone(const std::optional<Zone>& target_zone,
                           std::optional<std::string_view> asset_timezone) {
  if (target_zone) return *target_zone;
  if (asset_timezone) {
    if (auto z = zone_from_name(*asset_timezone)) return *z;
  }
  return machine_zone();
}

const Regex& timestamp_pattern() {
  static const Regex re = Regex::fixed(TIMESTAMP_PATTERN);
  return re;
}

}  // namespace tidewing
