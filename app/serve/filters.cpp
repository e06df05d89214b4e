/*
 * Decides which URLs the server may fetch, from an allow list and a reject list of text rules.
 * split_url_rules turns each list into rules, and ServerFetchPolicy applies them in two steps:
 * url_allowed on the URL's text, then addresses_allowed on the addresses of its host. A matching
 * reject rule wins over an allow rule in both. The word `internal` is a rule about addresses, so
 * it takes effect in the second step, where is_public_address or a classifier given to the
 * constructor sorts public from internal.
 */
#include "serve/filters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"

namespace tidewing::app::serve {

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8::decode_next(text, pos));
  return out;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

bool path_matches(const std::string& pattern, const std::string& path) {
  if (pattern.empty() || pattern == "/") return true;
  if (wildcard_match(pattern, path)) return true;
  std::string below = pattern;
  while (!below.empty() && below.back() == '/') below.pop_back();
  below += "/*";
  return wildcard_match(below, path);
}

// The host pattern is tried with and without the port, so "example.com" fits on every port and
// "example.com:8080" on that one alone. A star also crosses dots: "*.example.com" takes
// "a.b.example.com", but not "example.com" itself.
bool rule_matches(const UrlRule& rule, const UrlParts& parts) {
  const bool host = wildcard_match(rule.host_pattern, parts.host) ||
                    wildcard_match(rule.host_pattern, parts.host_port);
  switch (rule.kind) {
    case UrlRule::Kind::Internal:
      return false;  // judged on the addresses
    case UrlRule::Kind::Host:
      return host;
    case UrlRule::Kind::Url:
      return host &&
             std::find(rule.schemes.begin(), rule.schemes.end(), parts.scheme) !=
                 rule.schemes.end() &&
             path_matches(rule.path_pattern, parts.path);
  }
  return false;
}

bool has_internal(const UrlRules& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const UrlRule& r) { return r.kind == UrlRule::Kind::Internal; });
}

struct Range4 {
  std::uint32_t base;
  int bits;
};

bool in_range(std::uint32_t value, const Range4& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (value & mask) == (r.base & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool public_v4(std::uint32_t value) {
  static constexpr Range4 kNotPublic[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 88, 99, 0), 24},
      {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
  };
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic),
                      [&](const Range4& r) { return in_range(value, r); });
}

struct Range6 {
  std::array<std::uint8_t, 16> base;
  int bits;
};

// Compares bit by bit from the top of each byte, so a prefix may end inside one: 23 bits are two
// whole bytes and the upper seven bits of the third.
bool in_range(const std::array<std::uint8_t, 16>& bytes, const Range6& r) {
  for (int i = 0; i < r.bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((bytes[byte] >> bit) & 1) != ((r.base[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, int at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

}  // namespace

UrlRules split_url_rules(std::string_view text) {
  UrlRules rules;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string item = unicode_lower(trim_text(text.substr(start, end - start)));
    start = end + 1;
    if (item.empty()) continue;
    UrlRule rule;
    if (item == "internal") {
      rule.kind = UrlRule::Kind::Internal;
      rules.push_back(std::move(rule));
      continue;
    }
    std::string_view rest = item;
    if (const auto sep = item.find("://"); sep != std::string::npos) {
      rule.kind = UrlRule::Kind::Url;
      rule.schemes = {item.substr(0, sep)};
      rest = std::string_view(item).substr(sep + 3);
    } else if (item.find('/') != std::string::npos) {
      rule.kind = UrlRule::Kind::Url;
      rule.schemes = {"http", "https"};
    } else {
      rule.kind = UrlRule::Kind::Host;
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      rule.host_pattern = std::string(rest.substr(0, slash));
      rule.path_pattern = std::string(rest.substr(slash));
    } else {
      rule.host_pattern = std::string(rest);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

namespace {

// "*" and "?" over a sequence of characters, with the usual star backtracking: the last star
// absorbs one more character whenever the rest fails, which gives the same answers as the
// table of prefixes and allocates nothing.
template <class Chars>
bool glob(const Chars& pattern, const Chars& text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so it stays a wildcard even when the text
    // holds a star at that place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Matching "a*bc" against "abbc" first pairs b with the first b and fails on c; the star
      // then takes that b, and "bc" fits the rest.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// "?" stands for one character, not one byte, so if either side has a non-ASCII byte both are
// decoded to code points first.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (is_ascii(pattern) && is_ascii(text)) return glob(pattern, text);
  return glob(code_points(pattern), code_points(text));
}

bool is_public_address(const IpAddress& address) {
  if (address.is_v4()) return public_v4(address.v4_value());
  const auto& b = address.bytes;
  auto r6 = [](std::initializer_list<std::uint8_t> prefix, int bits) {
    Range6 r{{}, bits};
    std::copy(prefix.begin(), prefix.end(), r.base.begin());
    return r;
  };
  // Addresses that carry an IPv4 address are judged by it.
  static const Range6 kMapped = r6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
  static const Range6 kNat64 = r6({0x00, 0x64, 0xff, 0x9b}, 96);
  static const Range6 k6to4 = r6({0x20, 0x02}, 16);
  if (in_range(b, kMapped) || in_range(b, kNat64)) return public_v4(v4_at(b, 12));
  if (in_range(b, k6to4)) return public_v4(v4_at(b, 2));
  static const Range6 kNotPublic[] = {
      r6({}, 96),                                    // ::/96, with :: and ::1
      r6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48),  // 64:ff9b:1::/48
      r6({0x01, 0x00}, 64),                          // 100::/64
      r6({0x20, 0x01, 0x00, 0x00}, 23),              // 2001::/23
      r6({0x20, 0x01, 0x0d, 0xb8}, 32),              // 2001:db8::/32
      r6({0xfc}, 7),                                 // fc00::/7
      r6({0xfe, 0x80}, 10),                          // fe80::/10
      r6({0xfe, 0xc0}, 10),                          // fec0::/10
      r6({0xff}, 8),                                 // ff00::/8
  };
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic),
                      [&](const Range6& r) { return in_range(b, r); });
}

// The path loses its query and fragment and is lowercased, since split_url_rules lowercases the
// patterns. An IPv6 host is bare in `host` and bracketed in `host_port`, where its own colons
// would run into the port.
UrlParts url_parts(const RequestUrl& url) {
  UrlParts parts;
  parts.scheme = std::string(url.scheme());
  parts.host = connection_host(url.host);
  const bool v6 = parts.host.find(':') != std::string::npos;
  parts.host_port = fmt::format("{}:{}", v6 ? "[" + parts.host + "]" : parts.host, url.port);
  std::string_view path = url.path_and_query;
  path = path.substr(0, path.find_first_of("?#"));
  parts.path = path.empty() ? "/" : unicode_lower(path);
  return parts;
}

bool any_text_rule_matches(const UrlRules& rules, const UrlParts& parts) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const UrlRule& r) { return rule_matches(r, parts); });
}

// The two flags read the members, not the parameters, which have been moved from by then; allow_
// and reject_ must therefore stay declared before them in the class.
ServerFetchPolicy::ServerFetchPolicy(UrlRules allow, UrlRules reject, AddressClassifier is_public)
    : allow_(std::move(allow)),
      reject_(std::move(reject)),
      allow_internal_(has_internal(allow_)),
      reject_internal_(has_internal(reject_)),
      is_public_(std::move(is_public)) {}

bool ServerFetchPolicy::public_address(const IpAddress& address) const {
  return is_public_ ? is_public_(address) : is_public_address(address);
}

// A true answer is not final when the allow list has `internal`: every URL not rejected by text
// then passes, and addresses_allowed has to settle it. With an empty allow list nothing passes.
bool ServerFetchPolicy::url_allowed(const RequestUrl& url) const {
  const UrlParts parts = url_parts(url);
  if (any_text_rule_matches(reject_, parts)) return false;
  // An allow list whose only fitting rule is `internal` is decided on the addresses.
  return allow_internal_ || any_text_rule_matches(allow_, parts);
}

bool ServerFetchPolicy::addresses_allowed(const RequestUrl& url,
                                          std::span<const IpAddress> addresses) const {
  const bool internal =
      addresses.empty() || !std::all_of(addresses.begin(), addresses.end(),
                                        [&](const IpAddress& a) { return public_address(a); });
  if (reject_internal_ && internal) return false;
  const UrlParts parts = url_parts(url);
  if (any_text_rule_matches(reject_, parts)) return false;
  if (any_text_rule_matches(allow_, parts)) return true;
  return allow_internal_ && internal;
}

// Text that does not parse as a URL is refused. Only the text rules are applied here, not the
// address check.
bool url_text_permitted(const FetchPolicy& policy, std::string_view url) {
  auto parsed = parse_request_url(url);
  return parsed && policy.url_allowed(*parsed);
}

}  // namespace tidewing::app::serve
