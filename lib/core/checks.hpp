// Checks of the texts that service constructors take from a URL: host names and addresses,
// API hosts, ports, phone numbers, APRS call signs, e-mail addresses and registry-supplied
// patterns. A failed check gives "none"; the caller decides whether that is an error or a warning.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"

namespace tidewing {

struct ParsedUrl;

struct PhoneNumber {
  std::string number;   // every digit, in order
  std::string line;     // the last 7 digits
  std::string area;     // up to 3 digits before `line`
  std::string country;  // the digits before the last 10
  std::string pretty;   // "+1 555-123-4567"
  bool operator==(const PhoneNumber&) const = default;
};

struct EmailAddress {
  std::string name;        // display name written before the address
  std::string email;       // userid "@" domain
  std::string full_email;  // [label "+"] email
  std::string label;
  std::string userid;
  std::string domain;
  bool operator==(const EmailAddress&) const = default;
};

struct AprsCallsign {
  std::string callsign;  // upper-cased
  std::string ssid;      // "" when absent
  bool operator==(const AprsCallsign&) const = default;
};

// The host without one trailing ".", an IPv4 address as given, or an IPv6 address in brackets.
std::optional<std::string> hostname_check(std::string_view host, bool allow_ipv4 = true,
                                          bool allow_ipv6 = true, bool allow_underscore = true);
std::optional<std::string> ip_address_check(std::string_view text, bool allow_ipv4 = true,
                                            bool allow_ipv6 = true);

// Success when the URL has a usable host and port; otherwise the configuration error
// "an invalid hostname or port was specified" for `service` (a display name that lives as
// long as the program, as registry names do).
Result<void> host_port_check(const ParsedUrl& url, std::string_view service);

// The base URL from the URL's `host` query key, or `default_base` without one.
Result<std::string> api_host_check(const ParsedUrl& url, std::string_view default_base);

std::optional<PhoneNumber> phone_number_check(std::string_view text, std::size_t min_digits);
std::optional<AprsCallsign> aprs_callsign_check(std::string_view text);
std::optional<EmailAddress> e_mail_parse(std::string_view text);

// The value trimmed when `pattern` (anchored at the start of the value) matches it.
std::optional<std::string> regex_check(std::string_view value, std::string_view pattern,
                                       std::string_view flags);
// Compiled validation patterns, shared by every thread; at most 256 are kept.
std::shared_ptr<const Regex> regex_cache(std::string_view pattern, std::string_view flags);
// Number of patterns the cache holds now.
std::size_t regex_cache_size();

}  // namespace tidewing
