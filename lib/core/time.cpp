#include "core/time.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <date/tz.h>

#include "base/civil.hpp"
#include "base/parse.hpp"
#include "base/posix_tz.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo";
// Compiled zone files are a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxZoneFileSize = 1 << 20;

std::string short_form(std::string_view name) {
  const std::size_t first = name.find('/');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = name.substr(first + 1);
  const std::size_t second = rest.find('/');
  if (second == std::string_view::npos) return std::string(rest);
  const std::size_t third = rest.find('/', second + 1);
  return std::string(rest.substr(0, third));
}

// Up to `limit` bytes from the start of a regular file; empty when it cannot be read (a
// FIFO or device among the files is opened without waiting and not read).
std::string read_file_start(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(std::min<std::size_t>(limit, std::size_t(st.st_size)));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

// The database names below `dir`, as Python's zoneinfo lists them: every file (a link to a
// file included) that begins with the TZif magic, without entering links to folders or the
// top-level right/ and posix/ copies of the database.
void walk_zone_files(const std::string& dir, const std::string& prefix,
                     std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view leaf = entry->d_name;
    if (leaf == "." || leaf == "..") continue;
    const std::string path = dir + "/" + std::string(leaf);
    const std::string name = prefix.empty() ? std::string(leaf) : prefix + "/" + std::string(leaf);
    // The entry's type, where the folder tells it, spares a stat per file.
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type != DT_DIR && entry->d_type != DT_REG) {
      struct stat st, link;
      is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (is_dir && (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode))) continue;
    }
    if (is_dir) {
      if (prefix.empty() && (leaf == "right" || leaf == "posix")) continue;
      walk_zone_files(path, name, names);
    } else if (read_file_start(path, 4) == "TZif") {
      names.push_back(name);
    }
  }
  ::closedir(d);
}

// Whether the walk above lists `name`, found without walking: no folder on the way is a link
// or a top-level right/ or posix/ copy, and the file begins with the TZif magic.
bool listed_zone_file(std::string_view name) {
  if (name == "posixrules") return false;
  std::string path = kZoneInfoDir;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    path += '/';
    path += part;
    if (slash == std::string_view::npos) break;
    if (start == 0 && (part == "right" || part == "posix")) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    start = slash + 1;
  }
  return read_file_start(path, 4) == "TZif";
}

bool is_utc_name(std::string_view lower) {
  static constexpr std::array<std::string_view, 7> kUtcNames = {"utc",     "z",    "gmt", "etc/utc",
                                                                "etc/gmt", "gmt0", "utc0"};
  return std::find(kUtcNames.begin(), kUtcNames.end(), lower) != kUtcNames.end();
}

}  // namespace

// One database entry's rules, loaded the first time an offset is asked for: the transitions
// as date/tz reads them from the system database, and after the last of them the TZ rule of
// the file's footer, which that reader leaves aside.
class ZoneRules {
 public:
  explicit ZoneRules(std::string name) : name_(std::move(name)) {}

  std::int64_t offset_at(std::int64_t unix_seconds) const {
    std::call_once(once_, [this] { load(); });
    // A zone that cannot be loaded has no rules: its offset is 0.
    if (!zone_) return 0;
    const date::sys_seconds at{std::chrono::seconds(unix_seconds)};
    try {
      const date::sys_info info = zone_->get_info(at);
      if (footer_ && info.end >= kLastSpanEnd) return footer_->offset_at(unix_seconds);
      return info.offset.count();
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  // The end date/tz gives the span from the last transition on.
  static constexpr date::sys_seconds kLastSpanEnd{
      date::sys_days(date::year::max() / date::December / date::last)};

  void load() const {
    try {
      zone_ = date::locate_zone(name_);
    } catch (const std::exception&) {
      return;
    }
    footer_ = parse_posix_tz(
        tzif_footer(read_file_start(std::string(kZoneInfoDir) + "/" + name_, kMaxZoneFileSize)));
  }

  std::string name_;
  mutable std::once_flag once_;
  mutable const date::time_zone* zone_ = nullptr;
  mutable std::optional<PosixTzRule> footer_;
};

struct ZoneTable {
  struct Entry {
    explicit Entry(const std::string& n)
        : name(n), lower(unicode_lower(n)), short_lower(unicode_lower(short_form(n))), rules(n) {}
    std::string name;
    std::string lower;
    std::string short_lower;
    ZoneRules rules;
  };
  std::vector<std::unique_ptr<Entry>> entries;  // walk order; pointers stay put
  std::vector<std::string> names;

  ZoneTable() {
    walk_zone_files(kZoneInfoDir, "", names);
    // A copy of the rules that zic once used for POSIX TZ strings, not a zone.
    std::erase(names, "posixrules");
    std::sort(names.begin(), names.end());
    for (const auto& name : names) entries.push_back(std::make_unique<Entry>(name));
  }

  static const ZoneTable& get() {
    static const ZoneTable table;
    return table;
  }

  static Zone zone(const Entry& e) { return Zone(&e.name, &e.rules); }

  // The zone of an exact database name, without the walk of the whole database, which opens
  // every file in it: a run that only needs the machine's zone reads one file. Called once.
  static Zone exact(const std::string& name) {
    if (is_utc_name(unicode_lower(name))) return Zone::utc();
    static const Entry entry(name);
    return zone(entry);
  }
};

std::string_view Zone::name() const { return name_ ? std::string_view(*name_) : "UTC"; }

std::int64_t Zone::utc_offset(std::int64_t unix_seconds) const {
  return rules_ ? rules_->offset_at(unix_seconds) : 0;
}

std::optional<Zone> zone_from_name(std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode_lower(trimmed);
  if (is_utc_name(lower)) return Zone::utc();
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

namespace {

// The machine's zone name as the system records it, not the TZ variable: the path that the
// /etc/localtime link resolves to, from the component after its last "zoneinfo" on
// (/usr/share/zoneinfo/US/Pacific, a link itself, gives America/Los_Angeles); when
// /etc/localtime is no link, the first line of /etc/timezone.
std::optional<std::string> recorded_zone_name() {
  constexpr const char* kLocaltime = "/etc/localtime";
  struct stat st;
  if (::lstat(kLocaltime, &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(kLocaltime, nullptr);
    if (!resolved) return std::nullopt;
    std::string path = resolved;
    std::free(resolved);
    const std::size_t dir = path.rfind("zoneinfo");
    if (dir == std::string::npos) return std::nullopt;
    const std::size_t slash = path.find('/', dir);
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
  }
  const std::string text = read_file_start("/etc/timezone", 4096);
  const std::string line = text.substr(0, text.find('\n'));
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

Zone machine_zone() {
  static const Zone zone = [] {
    // Only an exact database name counts; "Factory" is a placeholder zone, no machine's.
    const auto name = recorded_zone_name();
    if (name && *name != "Factory" && listed_zone_file(*name)) return ZoneTable::exact(*name);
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
