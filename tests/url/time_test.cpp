/*
 * Checks the time library against fixed values and against Python's zoneinfo on the same machine.
 * The comparison tests run a script through run_python, cut its output into rows and look up each
 * name with zone_from_name, so they need /usr/bin/python3 and a zone database that gives both
 * sides the same zones. The remaining tests cover dates, timestamp matching and POSIX rules, with
 * zone file bytes built in memory by TzifFile. Instants are Unix seconds and offsets are seconds
 * east of UTC.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/posix_tz.hpp"
#include "base/regex.hpp"
#include "core/time.hpp"

namespace time_test {

namespace tw = tidewing;

namespace {

// The shell gets the script inside single quotes, so the script must not contain one itself. A
// failed start gives an empty string and the exit status is not looked at, so callers detect a
// broken run by checking that enough output came back.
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

// A final line feed yields no empty entry: "a\nb\n" gives a and b. An unterminated last line is
// still kept, because substr cuts the oversized length down to what remains.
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

// Keys are lower case, so names must be lowered before the lookup. These spellings have to come
// back as the UTC zone itself; Etc/GMT0 is not among them and keeps its own name, although its
// short form gmt0 is listed.
const std::set<std::string> kUtcNames = {"utc", "z", "gmt", "etc/utc", "etc/gmt", "gmt0", "utc0"};

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char must become unsigned
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ZoneFromName, EverySystemZoneResolvesToItself) {
  const auto names = lines(
      run_python("import zoneinfo\nfor n in sorted(zoneinfo.available_timezones()): print(n)"));
  // If Python failed, the loop below would have nothing to check and would pass; the floor of 400
  // names stops the test instead.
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
  // A short form is the second and third part of a name: America/Argentina/Buenos_Aires gives
  // Argentina/Buenos_Aires, and Europe/Berlin gives Berlin. Names without a slash give an empty
  // form, which the script takes out of its keys.
  const auto rows = lines(run_python(script));
  ASSERT_GT(rows.size(), 400u);
  for (const auto& row : rows) {
    const std::size_t tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string key = row.substr(0, tab), expected = row.substr(tab + 1);
    const auto zone = tw::zone_from_name(key);
    ASSERT_TRUE(zone) << key;
    // The UTC spellings override the walk: Python's first hit for gmt0 is Etc/GMT0, since E sorts
    // before G, yet plain UTC is expected.
    if (kUtcNames.count(key))
      EXPECT_TRUE(zone->is_utc()) << key;
    else
      EXPECT_EQ(zone->name(), expected) << key;
  }
}

TEST(ZoneFromName, NamedCases) {
  // An empty second value means that no zone may be found. Outer blanks are ignored, and an exact
  // spelling beats the walk: Jamaica finds itself, while jamaica stops at America/Jamaica, whose
  // short form comes earlier.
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

// Berlin is asked in winter and in summer, because a zone with one fixed offset would pass only
// one of the two checks. West of UTC the sign is negative, so US/Pacific gives -25200 in July.
TEST(Zone, OffsetsComeFromTheDatabase) {
  const auto berlin = tw::zone_from_name("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->utc_offset(0), 3600);
  EXPECT_EQ(berlin->utc_offset(tw::unix_from_civil(2021, 7, 1)), 7200);
  const auto pacific = tw::zone_from_name("US/Pacific");
  ASSERT_TRUE(pacific);
  EXPECT_EQ(pacific->utc_offset(tw::unix_from_civil(2021, 7, 1)), -7 * 3600);
  EXPECT_EQ(tw::Zone::utc().utc_offset(123456), 0);
  EXPECT_EQ(tw::zone_from_name("Factory").value().utc_offset(tw::unix_from_civil(2021, 7, 1)), 0);
}

TEST(Zone, FilesLoadOnceWhenThreadsAskTogether) {
  // Each zone's file is read at its first offset; threads that ask at once all get the same.
  const auto& names = tw::zone_names();
  const std::int64_t t = tw::unix_from_civil(2021, 7, 1);
  // All eight lists exist before the first thread starts and each thread appends only to its own,
  // so the references stay valid and the results need no lock.
  std::vector<std::vector<std::int64_t>> seen(8);
  std::vector<std::thread> threads;
  for (auto& offsets : seen) {
    threads.emplace_back([&] {
      for (const auto& name : names)
        offsets.push_back(tw::zone_from_name(name).value().utc_offset(t));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(seen[0].size(), names.size());
  for (const auto& offsets : seen) EXPECT_EQ(offsets, seen[0]);
  // Offsets were appended in the order of the names, so Berlin's position among the names is also
  // its position in each list. Checking 7200 shows that the threads did not merely agree on a
  // wrong value.
  const auto berlin = std::find(names.begin(), names.end(), "Europe/Berlin") - names.begin();
  EXPECT_EQ(seen[0][std::size_t(berlin)], 7200);
}

// The sources are tried in order: the zone given, then the name, then the machine's zone. A name
// that cannot be resolved counts as not given.
TEST(Zone, NotificationZoneFallsBack) {
  const auto tokyo = tw::zone_from_name("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(tw::notification_timezone(tokyo, "Europe/Berlin"), *tokyo);
  EXPECT_EQ(tw::notification_timezone(std::nullopt, "Europe/Berlin").name(), "Europe/Berlin");
  EXPECT_EQ(tw::notification_timezone(std::nullopt, "Nowhere/Land"), tw::machine_zone());
  EXPECT_EQ(tw::notification_timezone(std::nullopt, std::nullopt), tw::machine_zone());
}

// Dates before 1970 give negative seconds. The year 2000 is divisible by 400 and so has a February
// 29, which puts March 1 at 951782400 + 86400 = 951868800.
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
    // Adding 3661 seconds, 01:01:01, places the instant inside the day, so the date must round
    // down to midnight while the time of day comes back whole. The steps of 37 days reach the year
    // 2517, past the common years 2100, 2200 and 2300 and the leap year 2400.
    const auto t = tw::civil_from_unix(std::uint64_t(day) * 86400 + 3661);
    EXPECT_EQ(tw::unix_from_civil(t.year, t.month, t.day), day * 86400);
    EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 3661u);
  }
}

// The weekday follows from the day count, day 0 being a Thursday: 951782400 is day 11016, which
// leaves 5 when divided by 7, and five days after Thursday is Tuesday.
TEST(CivilDates, FormatsTheUtcDateText) {
  EXPECT_EQ(tw::format_date_text(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(tw::format_date_text(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  EXPECT_EQ(tw::format_date_text(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000");
}

// Group 7 keeps the dot of the fraction, and group 8 stays unmatched when the zone is a numeric
// offset. T, t or a blank may join date and time, and the offset's colon may be missing, but a
// text without a zone does not match.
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

std::int64_t at(std::int64_t year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                int second = 0) {
  return tw::unix_from_civil(year, month, day) + hour * 3600 + minute * 60 + second;
}

// Python picks the instants (fixed dates, and every offset change of a few zones in three
// years, each with the seconds before and after it), then prints every system zone's offsets
// at them.
constexpr const char* kOffsetsScript = R"py(
import zoneinfo, datetime as dt
U = dt.timezone.utc
ts = lambda *a: int(dt.datetime(*a, tzinfo=U).timestamp())
off = lambda z, t: int(dt.datetime.fromtimestamp(t, z).utcoffset().total_seconds())
instants = [ts(1800, 1, 1), ts(1900, 1, 1), 0, ts(2021, 1, 1), ts(2021, 7, 1), 2**31,
            ts(2100, 1, 1), ts(2100, 7, 1), ts(2400, 3, 1, 12), ts(9999, 6, 1)]
for name in ("Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Jerusalem",
             "America/Nuuk", "Pacific/Chatham", "Africa/Casablanca", "Europe/Dublin",
             "America/Santiago", "Antarctica/Troll"):
  z = zoneinfo.ZoneInfo(name)
  for year in (2021, 2060, 2350):
    t = ts(year, 1, 1)
    while t < ts(year + 1, 1, 1):
      lo, hi = t, t + 86400
      if off(z, lo) != off(z, hi):
        while hi - lo > 1:
          mid = (lo + hi) // 2
          if off(z, mid) == off(z, lo):
            lo = mid
          else:
            hi = mid
        instants += [hi - 1, hi, hi + 1]
      t += 86400
print(" ".join(map(str, instants)))
for name in sorted(zoneinfo.available_timezones()):
  z = zoneinfo.ZoneInfo(name)
  print(name, *(off(z, t) for t in instants))
)py";

// The script's first line holds the instants, and each later line holds a zone name and one offset
// per instant in the same order, so both are read in step.
TEST(ZoneOffsets, EveryZoneMatchesPythonZoneinfo) {
  std::istringstream out(run_python(kOffsetsScript));
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  std::vector<std::int64_t> instants;
  {
    std::istringstream in(line);
    for (std::int64_t t; in >> t;) instants.push_back(t);
  }
  // 10 fixed instants and three around each change (2021 alone has over 16).
  ASSERT_GT(instants.size(), 10u + 3 * 40);
  std::size_t zones = 0, mismatches = 0;
  while (std::getline(out, line)) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    const auto zone = tw::zone_from_name(name);
    ASSERT_TRUE(zone) << name;
    ++zones;
    for (const std::int64_t t : instants) {
      std::int64_t expected = 0;
      ASSERT_TRUE(in >> expected) << name;
      const std::int64_t got = zone->utc_offset(t);
      // The comparison comes first, so the counter rises on differences only. All of them are
      // counted but just 20 are printed, which keeps a broad failure readable.
      if (got != expected && ++mismatches <= 20)
        ADD_FAILURE() << name << " at " << t << ": " << got << ", Python " << expected;
    }
  }
  EXPECT_GT(zones, 400u);
  EXPECT_EQ(mismatches, 0u);
}

// A TZif file put together from its parts (RFC 8536); the version 1 block holds the same
// transitions unless told otherwise.
struct TzifFile {
  // Goes into the header as one byte. A zero byte marks a version 1 file, which bytes() ends after
  // the first block, without a footer.
  char version = '2';
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> indices;
  std::vector<std::int32_t> offsets;     // one local time type each, designation "X"
  std::vector<std::int32_t> v1_offsets;  // the version 1 block's types, when they differ
  std::string footer;
  int leaps = 0;

  // Writes the low bytes of v, highest first: 3600 in four bytes becomes 00 00 0e 10. Negative
  // values arrive converted to unsigned and so come out in two's complement.
  static void put(std::string& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
  }
  std::string block(int time_size, const std::vector<std::int32_t>& types) const {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    // The format fixes this order: UT/local indicators, standard/wall indicators, leap seconds,
    // transitions, types, designation bytes. The counts must agree with what is written below,
    // because a reader works out the block's length from them.
    for (std::uint64_t count : {types.size(), types.size(), std::size_t(leaps), times.size(),
                                types.size(), std::size_t(2)})
      put(out, count, 4);
    for (auto t : times) put(out, std::uint64_t(t), time_size);
    for (auto i : indices) out.push_back(char(i));
    for (auto o : types) {
      put(out, std::uint32_t(o), 4);
      // The daylight flag and the designation index, both zero. The length is passed because a
      // bare literal would end at its first zero byte.
      out += std::string("\0\0", 2);
    }
    out += std::string("X\0", 2);
    for (int i = 0; i < leaps; ++i) put(out, 0, time_size + 4);
    out.append(2 * types.size(), '\0');  // standard/wall and UT/local indicators
    return out;
  }
  std::string bytes() const {
    std::string out = block(4, v1_offsets.empty() ? offsets : v1_offsets);
    if (version == 0) return out;
    return out + block(8, offsets) + "\n" + footer + "\n";
  }
};

// The indices assign an offset to each transition: -2000000000 switches to 3600, 0 to 3208 and
// 1000000000 to 7200. All three times fit the four-byte fields of the version 1 block.
const TzifFile kBerlinLike{'2', {-2000000000, 0, 1000000000}, {1, 0, 2}, {3208, 3600, 7200},
                           {},  "CET-1CEST,M3.5.0,M10.5.0/3"};

// A missing or damaged footer gives empty text, not an error. Dropping the last byte removes the
// closing newline, and the rule before it must then not count as complete.
TEST(TzifFooter, IsTheTextBetweenTheLastTwoNewlines) {
  const std::string berlin = kBerlinLike.bytes();
  EXPECT_EQ(tw::tzif_footer(berlin), "CET-1CEST,M3.5.0,M10.5.0/3");
  auto v1 = kBerlinLike;
  v1.version = 0;
  auto no_rule = kBerlinLike;
  no_rule.footer.clear();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 1", v1.bytes()},
      {"empty footer", no_rule.bytes()},
      {"no closing newline", berlin.substr(0, berlin.size() - 1)},
      {"no magic", "TZjf" + berlin.substr(4)},
      {"magic alone", "TZif2\n"},
  };
  for (const auto& [what, bytes] : cases) EXPECT_EQ(tw::tzif_footer(bytes), "") << what;
}

TEST(PosixTz, RulesGiveTheOffsetInForce) {
  struct Case {
    std::string rule;
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets;
  };
  // POSIX counts offsets west of UTC, so EST5 means -18000. A change without a time happens at
  // 02:00 by the clock in force before it: EST5EDT starts at 02:00 + 5 h = 07:00 UTC and ends at
  // 02:00 + 4 h = 06:00 UTC. Summer time without its own offset is one hour ahead of standard
  // time.
  const std::vector<Case> cases = {
      {"<+0330>-3:30", {{0, 12600}, {at(2050, 7, 1), 12600}}},
      {"EST5", {{at(2050, 7, 1), -18000}}},
      {"EST5EDT,M3.2.0,M11.1.0",
       {{at(2021, 3, 14, 6, 59, 59), -18000},
        {at(2021, 3, 14, 7), -14400},
        {at(2021, 11, 7, 5, 59, 59), -14400},
        {at(2021, 11, 7, 6), -18000}}},
      // Thursday of the fourth week at 26:00: the Friday before the last Sunday at 02:00.
      {"IST-2IDT,M3.4.4/26,M10.5.0",
       {{at(2021, 3, 25, 23, 59, 59), 7200},
        {at(2021, 3, 26), 10800},
        {at(2021, 10, 30, 22, 59, 59), 10800},
        {at(2021, 10, 30, 23), 7200}}},
      // Southern hemisphere: summer time spans the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3",
       {{at(2021, 1, 1), 39600},
        {at(2021, 4, 3, 15, 59, 59), 39600},
        {at(2021, 4, 3, 16), 36000},
        {at(2021, 10, 2, 15, 59, 59), 36000},
        {at(2021, 10, 2, 16), 39600}}},
      // Negative times: 01:00 UTC on both days.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
       {{at(2024, 3, 31, 0, 59, 59), -7200},
        {at(2024, 3, 31, 1), -3600},
        {at(2024, 10, 27, 0, 59, 59), -3600},
        {at(2024, 10, 27, 1), -7200}}},
      // J60 is March 1 in every year; zero-based 59 is February 29 in a leap year.
      {"AAA0BBB,J60,J300",
       {{at(2024, 3, 1, 1, 59, 59), 0},
        {at(2024, 3, 1, 2), 3600},
        {at(2024, 10, 27, 0, 59, 59), 3600},
        {at(2024, 10, 27, 1), 0}}},
      {"AAA0BBB,59,J300",
       {{at(2024, 2, 29, 1, 59, 59), 0},
        {at(2024, 2, 29, 2), 3600},
        {at(2023, 3, 1, 1, 59, 59), 0},
        {at(2023, 3, 1, 2), 3600}}},
      // An explicit DST offset, times with minutes and seconds.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", {{at(2021, 7, 1), 37800}, {at(2021, 12, 1), 39600}}},
      {"AAA3BBB,M3.2.0/1:30:15,M11.1.0",
       {{at(2021, 3, 14, 4, 30, 14), -10800}, {at(2021, 3, 14, 4, 30, 15), -7200}}},
      // Summer time all year: it ends, at 25:00 on December 31, when it starts again.
      {"EST5EDT,0/0,J365/25",
       {{at(2021, 1, 1, 4, 59, 59), -14400},
        {at(2021, 1, 1, 5), -14400},
        {at(2021, 12, 31, 23), -14400}}},
  };
  for (const auto& c : cases) {
    const auto rule = tw::parse_posix_tz(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    for (const auto& [t, offset] : c.offsets)
      EXPECT_EQ(rule->offset_at(t), offset) << c.rule << " at " << t;
    // The extremes of time read without overflow, and a date 400 years on gives the same.
    for (const auto t :
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
      const auto offset = rule->offset_at(t);
      EXPECT_TRUE(offset == rule->std_offset || (rule->dst && offset == rule->dst->offset))
          << c.rule;
    }
    // The calendar repeats after 146097 days, 400 years and exactly 20871 weeks, so weekdays fall
    // alike; the shift here is three such cycles. LL keeps the product in 64 bits, since one cycle
    // is already 12622780800 seconds.
    for (const auto& [t, offset] : c.offsets)
      EXPECT_EQ(rule->offset_at(t + 146097 * 86400LL * 3), offset) << c.rule << " at " << t;
  }
}

// The texts have parts left out, numbers outside their range or characters left over. Months run
// from 1 to 12, weeks from 1 to 5, weekdays from 0 to 6, J days from 1 to 365 and plain days from
// 0 to 365. Nothing is trimmed, so a closing blank is refused, and a summer name needs both change
// rules just as the rules need a summer name.
TEST(PosixTz, RefusesMalformedRules) {
  for (const std::string_view text : {"",
                                      "5",
                                      "EST",
                                      "EST+",
                                      "EST5EDT",
                                      "EST5EDT,M3.2.0",
                                      "EST5EDT,M3.2.0,",
                                      "EST5,M3.2.0,M11.1.0",
                                      "EST5EDT,M13.2.0,M11.1.0",
                                      "EST5EDT,M0.2.0,M11.1.0",
                                      "EST5EDT,M3.6.0,M11.1.0",
                                      "EST5EDT,M3.0.0,M11.1.0",
                                      "EST5EDT,M3.2.7,M11.1.0",
                                      "EST5EDT,M3.2,M11.1.0",
                                      "EST5EDT,J0,J365",
                                      "EST5EDT,J366,J1",
                                      "EST5EDT,366,1",
                                      "EST5EDT,M3.2.0/168,M11.1.0",
                                      "EST5EDT,M3.2.0/2:60,M11.1.0",
                                      "EST25",
                                      "EST5:60",
                                      "EST5EDT4x,M3.2.0,M11.1.0",
                                      "EST5EDT,M3.2.0,M11.1.0,",
                                      "<EST5",
                                      "<>5",
                                      "<EST>5<>,M3.2.0,M11.1.0",
                                      "EST5 "})
    EXPECT_FALSE(tw::parse_posix_tz(text)) << text;
}

}  // namespace

}  // namespace time_test
