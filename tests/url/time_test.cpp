#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "base/regex.hpp"
#include "core/time.hpp"

namespace time_test {

namespace tw = tidewing;

namespace {

std::string run_python(const std::string& script) {
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const std::set<std::string> kUtcNames = {"utc", "z", "gmt", "etc/utc", "etc/gmt", "gmt0", "utc0"};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ZoneFromName, EverySystemZoneResolvesToItself) {
  const auto names = lines(
      run_python("import zoneinfo\nfor n in sorted(zoneinfo.available_timezones()): print(n)"));
  ASSERT_GT(names.size(), 400u);
  // The walk list holds exactly the names Python sees, in ascending byte order.
  EXPECT_EQ(tw::zone_names(), names);
  for (const auto& name : names) {
    const auto zone = tw::zone_from_name(name);
    ASSERT_TRUE(zone) << name;
    if (kUtcNames.count(lower(name)))
      EXPECT_TRUE(zone->is_utc()) << name;
    else
      EXPECT_EQ(zone->name(), name);
  }
}

TEST(ZoneFromName, LowerCaseAndShortFormsTakeTheFirstInWalkOrder) {
  // Python walks the byte-sorted list of its own zone names and prints, for every lower-cased
  // name and lower-cased short form, the first entry that answers to it.
  const std::string script =
      "import zoneinfo\n"
      "names = sorted(zoneinfo.available_timezones())\n"
      "short = lambda n: \"/\".join(n.split(\"/\")[1:3])\n"
      "keys = sorted({n.lower() for n in names} | {short(n).lower() for n in names} - {\"\"})\n"
      "for k in keys:\n"
      "  hit = next(n for n in names if n.lower() == k or short(n).lower() == k)\n"
      "  print(k + \"\\t\" + hit)\n";
  const auto rows = lines(run_python(script));
  ASSERT_GT(rows.size(), 400u);
  for (const auto& row : rows) {
    const std::size_t tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string key = row.substr(0, tab), expected = row.substr(tab + 1);
    const auto zone = tw::zone_from_name(key);
    ASSERT_TRUE(zone) << key;
    if (kUtcNames.count(key))
      EXPECT_TRUE(zone->is_utc()) << key;
    else
      EXPECT_EQ(zone->name(), expected) << key;
  }
}

TEST(ZoneFromName, NamedCases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  UTC  ", "UTC"},
      {"Z", "UTC"},
      {"GMT0", "UTC"},
      {"Etc/GMT", "UTC"},
      {"utc0", "UTC"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"europe/BERLIN", "Europe/Berlin"},
      {"berlin", "Europe/Berlin"},
      {"argentina/buenos_aires", "America/Argentina/Buenos_Aires"},
      {"US/Pacific", "US/Pacific"},
      // Ambiguous forms: the walk goes through one list of every zone and link name sorted
      // in ascending byte order (upper case before lower case), and the first entry whose
      // lower-cased name or short form matches wins.
      {"pacific", "Canada/Pacific"},
      {"eastern", "Canada/Eastern"},
      {"jamaica", "America/Jamaica"},
      {"Jamaica", "Jamaica"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Mars/Olympus", std::nullopt},
      {"Europe", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto zone = tw::zone_from_name(text);
    if (!expected) {
      EXPECT_FALSE(zone) << text;
      continue;
    }
    ASSERT_TRUE(zone) << text;
    EXPECT_EQ(zone->name(), *expected) << text;
  }
}

TEST(Zone, OffsetsComeFromTheDatabase) {
  const auto berlin = tw::zone_from_name("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->utc_offset(0), 3600);
  EXPECT_EQ(berlin->utc_offset(tw::unix_from_civil(2021, 7, 1)), 7200);
  const auto pacific = tw::zone_from_name("US/Pacific");
  ASSERT_TRUE(pacific);
  EXPECT_EQ(pacific->utc_offset(tw::unix_from_civil(2021, 7, 1)), -7 * 3600);
  EXPECT_EQ(tw::Zone::utc().utc_offset(123456), 0);
  EXPECT_EQ(tw::zone_from_name("Factory")->utc_offset(tw::unix_from_civil(2021, 7, 1)), 0);
}

TEST(Zone, NotificationZoneFallsBack) {
  const auto tokyo = tw::zone_from_name("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(tw::notification_timezone(tokyo, "Europe/Berlin"), *tokyo);
  EXPECT_EQ(tw::notification_timezone(std::nullopt, "Europe/Berlin").name(), "Europe/Berlin");
  EXPECT_EQ(tw::notification_timezone(std::nullopt, "Nowhere/Land"), tw::machine_zone());
  EXPECT_EQ(tw::notification_timezone(std::nullopt, std::nullopt), tw::machine_zone());
}

TEST(CivilDates, ConvertBothWays) {
  EXPECT_EQ(tw::unix_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(tw::unix_from_civil(2000, 3, 1), 951868800);
  EXPECT_EQ(tw::unix_from_civil(1969, 12, 31), -86400);
  EXPECT_EQ(tw::unix_from_civil(1600, 1, 1), -11676096000);
  EXPECT_EQ(tw::unix_from_civil(2000, 2, 29), 951782400);
  EXPECT_EQ(tw::civil_from_unix(86399), (tw::CivilTime{1970, 1, 1, 23, 59, 59}));
  EXPECT_EQ(tw::civil_from_unix(951782400), (tw::CivilTime{2000, 2, 29, 0, 0, 0}));
  EXPECT_EQ(tw::civil_from_unix(4102444800), (tw::CivilTime{2100, 1, 1, 0, 0, 0}));
  // Round trip over a spread of days, leap years and century rules included.
  for (std::int64_t day = 0; day < 200000; day += 37) {
    const auto t = tw::civil_from_unix(std::uint64_t(day) * 86400 + 3661);
    EXPECT_EQ(tw::unix_from_civil(t.year, t.month, t.day), day * 86400);
    EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 3661u);
  }
}

TEST(CivilDates, FormatsTheUtcDateText) {
  EXPECT_EQ(tw::format_date_text(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(tw::format_date_text(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(tw::format_date_text(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000");
}

TEST(Timestamps, PatternGroups) {
  const auto m = tw::timestamp_pattern().match_at("2024-05-06T07:08:09.5+02:30");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "2024");
  EXPECT_EQ(m->group(6), "09");
  EXPECT_EQ(m->group(7), ".5");
  EXPECT_FALSE(m->matched(8));
  EXPECT_EQ(m->group(9), "+");
  EXPECT_EQ(m->group(11), "30");
  EXPECT_TRUE(tw::timestamp_pattern().match_at("2024-05-06 07:08:09Z"));
  EXPECT_TRUE(tw::timestamp_pattern().match_at("2024-05-06t07:08:09-0100"));
  EXPECT_FALSE(tw::timestamp_pattern().match_at("2024-05-06T07:08:09"));
}

}  // namespace

}  // namespace time_test
