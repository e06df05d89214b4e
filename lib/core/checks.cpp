/*
 * Matches raw text against patterns anchored at its start and turns what matched into normalised
 * values. Host checks are layered: host_port_check and api_host_check both go through
 * hostname_check, which reads the text as dotted labels and falls back to ip_address_check. The
 * fixed patterns are function-local statics, built on first use and then shared between threads.
 * Patterns that callers supply go through regex_cache instead, a map behind one mutex that
 * regex_check reads from.
 */
#include "core/checks.hpp"

#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/url.hpp"

namespace tidewing {

namespace {

const Regex& dotted_digits() {
  static const Regex re = Regex::fixed(R"(^[0-9.]+\n?$)");
  return re;
}
// A label has 2 to 63 characters and starts with a letter or digit; the second branch admits a
// single character, but not a digit.
const Regex& label_underscore() {
  static const Regex re = Regex::fixed(R"((?i)^(?:[a-z0-9][a-z0-9_-]{1,62}|[a-z_-])\n?$)");
  return re;
}
const Regex& label_plain() {
  static const Regex re = Regex::fixed(R"((?i)^(?:[a-z0-9][a-z0-9-]{1,62}|[a-z-])\n?$)");
  return re;
}
const Regex& ipv4_pattern() {
  static const Regex re = Regex::fixed(
      R"(^((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\n?$)");
  return re;
}
const Regex& ipv6_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^((([0-9a-f]{1,4}:){7,7}[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,7}:|([0-9a-f]{1,4}:){1,6}:[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,5}(:[0-9a-f]{1,4}){1,2}|([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{1,4}){1,3}|([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{1,4}){1,4}|([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{1,4}){1,5}|[0-9a-f]{1,4}:((:[0-9a-f]{1,4}){1,6})|:((:[0-9a-f]{1,4}){1,7}|:)|fe80:(:[0-9a-f]{0,4}){0,4}%[0-9a-z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-f]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))\n?$)");
  return re;
}
const Regex& phone_pattern() {
  static const Regex re = Regex::fixed(R"(^\+?[0-9\s)(+-]+\s*$)");
  return re;
}
const Regex& aprs_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^(?P<callsign>[0-9a-z]{1,2}[0-9][a-z0-9]{1,3})(?:-(?P<ssid>[0-9]{1,2}))?\s*$)");
  return re;
}
const Regex& email_pattern() {
  static const Regex re = Regex::fixed(
      R"re((?i)^(?:(?:[\s"']{0,32})?(?P<name>[^:<'"]{0,128})?[:<\s'"]{1,32})?(?P<full_email>(?:(?P<label>[^+\s]{1,128})\+)?(?P<email>(?P<userid>[a-z0-9_!#$%&*/=?%`{|}~^-]+(?:\.[a-z0-9_!#$%&'*/=?%`{|}~^-]+)*)@(?P<domain>(?:(?:[a-z0-9](?:[a-z0-9_-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9_-]*[a-z0-9]))|[a-z0-9][a-z0-9_-]{5,})))\s*>?)re");
  return re;
}

// Keeps empty pieces, so "a..b" gives "a", "" and "b", and hostname_check can reject the empty
// label. The pieces are views into `text`.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool is_email_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '+';
}

}  // namespace

std::optional<std::string> ip_address_check(std::string_view text, bool allow_ipv4,
                                            bool allow_ipv6) {
  if (allow_ipv4 && ipv4_pattern().match_at(text)) return std::string(text);
  if (!allow_ipv6) return std::nullopt;
  std::string_view address = text;
  // Brackets must come as a pair or not at all: "::1" and "[::1]" both give "[::1]", while "[::1"
  // and "::1]" are refused.
  if (!address.empty() && address.front() == '[') {
    if (address.size() < 2 || address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
  } else if (!address.empty() && address.back() == ']') {
    return std::nullopt;
  }
  if (!ipv6_pattern().match_at(address)) return std::nullopt;
  std::string bracketed;
  bracketed.reserve(address.size() + 2);
  bracketed += '[';
  bracketed += address;
  bracketed += ']';
  return bracketed;
}

std::optional<std::string> hostname_check(std::string_view host, bool allow_ipv4, bool allow_ipv6,
                                          bool allow_underscore) {
  if (host.empty() || utf8::count(host) >= 254) return std::nullopt;
  std::string_view candidate = host;
  if (candidate.back() == '.') candidate.remove_suffix(1);
  const auto labels = split_on(candidate, '.');
  // Four all-numeric parts can only be meant as IPv4. Without this branch "1234.10.10.10" would
  // pass the label test below as a host name.
  if (labels.size() == 4 && dotted_digits().match_at(candidate))
    return ip_address_check(candidate, allow_ipv4, false);
  const Regex& label_re = allow_underscore ? label_underscore() : label_plain();
  for (std::string_view label : labels) {
    std::string_view bare = label;
    // The label pattern tolerates one final newline, so it is taken off first; otherwise it would
    // hide a "-" or "_" at the end of the label.
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    const bool bad = !label_re.match_at(label) || (!bare.empty() && bare.back() == '-') ||
                     (allow_underscore && !bare.empty() && bare.back() == '_');
    // A text that fails as a name may still be an address: "[::1]" is a single bad label here, yet
    // a valid IPv6 address.
    if (bad) return ip_address_check(candidate, allow_ipv4, allow_ipv6);
  }
  return std::string(candidate);
}

// Any host form passes, underscores included. The normalised host is dropped, so `url` keeps its
// host as written.
Result<void> host_port_check(const ParsedUrl& url, std::string_view service) {
  if (!url.invalid_port && hostname_check(url.host, true, true, true)) return {};
  return std::unexpected(NotifyError::config(service, "an invalid hostname or port was specified"));
}

Result<std::string> api_host_check(const ParsedUrl& url, std::string_view default_base) {
  const auto raw = query_value(url, "host");
  if (!raw || raw->empty()) return std::string(default_base);
  std::string base = percent_decode(*raw);
  // A bare host gets https; plain http has to be asked for by writing the scheme.
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  while (base.ends_with('/')) base.pop_back();
  const auto after = base.find("://") + 3;
  // Only the text up to the first "/" or ":" is checked as a host; a port or path stays in the
  // returned base. When neither occurs, the count is huge and substr cuts it to the rest of the
  // string.
  const auto host = std::string_view(base).substr(after, base.find_first_of("/:", after) - after);
  if (!hostname_check(host, true, true, false))
    return std::unexpected(NotifyError::config("host", "an invalid API host was specified"));
  return base;
}

std::optional<PhoneNumber> phone_number_check(std::string_view text, std::size_t min_digits) {
  if (!phone_pattern().match_at(text)) return std::nullopt;
  PhoneNumber p;
  for (char c : text)
    if (c >= '0' && c <= '9') p.number.push_back(c);
  // The fields are cut from the right end. For 15551234567, n is 11: line is "1234567", four
  // digits precede it, area is "555", country is "1", and pretty becomes "+1 555-123-4567". Fewer
  // than 7 digits all go into line and are printed without a dash.
  const std::size_t n = p.number.size();
  if (n < min_digits || n > 14) return std::nullopt;
  const std::string_view digits = p.number;
  const std::size_t line_len = n < 7 ? n : 7;
  p.line = digits.substr(n - line_len);
  const std::size_t before_line = n - line_len;
  const std::size_t area_len = before_line < 3 ? before_line : 3;
  p.area = digits.substr(before_line - area_len, area_len);
  if (n > 10) p.country = digits.substr(0, n - 10);
  if (!p.country.empty()) p.pretty += "+" + p.country + " ";
  if (!p.area.empty()) p.pretty += p.area + "-";
  if (p.line.size() < 7)
    p.pretty += p.line;
  else
    p.pretty += p.line.substr(0, 3) + "-" + p.line.substr(3);
  return p;
}

// "w1aw-9" gives callsign "W1AW" and ssid "9"; the dash belongs to neither field.
std::optional<AprsCallsign> aprs_callsign_check(std::string_view text) {
  const auto m = aprs_pattern().match_at(text);
  if (!m) return std::nullopt;
  return AprsCallsign{utf8::to_ascii_upper(m->named("callsign").value_or("")),
                      std::string(m->named("ssid").value_or(""))};
}

std::optional<EmailAddress> e_mail_parse(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::nullopt;
  const auto m = email_pattern().match_at(text);
  if (!m) return std::nullopt;
  const auto group = [&](std::string_view name) { return m->named(name).value_or(""); };
  EmailAddress a;
  // Only the end is trimmed, because the pattern consumes up to 32 leading blanks or quotes before
  // this group starts.
  std::string_view name = group("name");
  while (!name.empty() && is_email_blank(name.back())) name.remove_suffix(1);
  std::string_view label = group("label");
  while (!label.empty() && is_email_blank(label.back())) label.remove_suffix(1);
  while (!label.empty() && is_email_blank(label.front())) label.remove_prefix(1);
  a.name = name;
  a.email = group("email");
  a.full_email = group("full_email");
  a.label = label;
  a.userid = group("userid");
  a.domain = group("domain");
  return a;
}

namespace {

struct PatternCache {
  std::mutex mutex;
  // Pattern first, then flags as the caller wrote them. The transparent comparators let a hit be
  // found from string views without building key strings.
  std::map<std::string, std::map<std::string, std::shared_ptr<const Regex>, std::less<>>,
           std::less<>>
      entries;
  // Counts compiled expressions over all inner maps; entries.size() would miss a pattern cached
  // under several flag sets.
  std::size_t count = 0;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

constexpr std::size_t kPatternCacheLimit = 256;

}  // namespace

std::shared_ptr<const Regex> regex_cache(std::string_view pattern, std::string_view flags) {
  PatternCache& cache = pattern_cache();
  // Held through compilation too, so two threads asking for the same new pattern do not both
  // compile it.
  std::lock_guard lock(cache.mutex);
  if (auto outer = cache.entries.find(pattern); outer != cache.entries.end()) {
    if (auto inner = outer->second.find(flags); inner != outer->second.end()) return inner->second;
  }
  std::string kept;
  // Flags other than these four are dropped without an error, but they remain part of the cache
  // key.
  for (char c : flags)
    if (c == 'i' || c == 'm' || c == 's' || c == 'x') kept.push_back(c);
  std::string source;
  if (!kept.empty()) source = "(?" + kept + ")";
  // The group makes "^" cover the whole pattern: with "a|b", a bare "^a|b" would leave the second
  // alternative unanchored.
  source += "^(?:";
  source += pattern;
  source += ")";
  auto compiled = Regex::compile(source);
  // A pattern that fails is not cached, so each later request compiles and logs it again.
  // Returning before the limit check also keeps it from emptying the cache.
  if (!compiled) {
    log::error("tidewing::parse", "bad validate regex {}: {}", pattern, compiled.error());
    return nullptr;
  }
  // A full cache is emptied at once rather than entry by entry. Callers still holding a shared_ptr
  // keep their expression alive.
  if (cache.count >= kPatternCacheLimit) {
    cache.entries.clear();
    cache.count = 0;
  }
  auto shared = std::make_shared<const Regex>(std::move(*compiled));
  cache.entries[std::string(pattern)][std::string(flags)] = shared;
  ++cache.count;
  return shared;
}

std::size_t regex_cache_size() {
  PatternCache& cache = pattern_cache();
  std::lock_guard lock(cache.mutex);
  return cache.count;
}

// A pattern that does not compile looks the same as a mismatch. Matching sees the untrimmed value
// and need not reach its end: "[0-9]+" accepts "12ab" and the whole "12ab" is returned.
std::optional<std::string> regex_check(std::string_view value, std::string_view pattern,
                                       std::string_view flags) {
  const auto re = regex_cache(pattern, flags);
  if (!re || !re->match_at(value)) return std::nullopt;
  return std::string(trim_text(value));
}

}  // namespace tidewing
