// An IP address of the library's own (family and bytes), the host text as a connection will
// use it, and the fetch policy that a caller may attach to a request: a shared judge of the
// URLs (every redirect hop included) and of the addresses the client may connect to.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tidewing {

struct RequestUrl;

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint32_t value);
  bool is_v4() const { return family == Family::V4; }
  std::uint32_t v4_value() const;  // IPv4 only
  // Dotted decimal, or the canonical IPv6 text (RFC 5952, lower case, no brackets).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 literal in any form the system resolver accepts (one to four parts, each decimal,
// octal with a leading "0" or hexadecimal with "0x"), e.g. "127.1", "0x7f.1", "2130706433".
std::optional<IpAddress> parse_ipv4_literal(std::string_view text);
// An IPv6 literal without brackets (a zone index is not accepted).
std::optional<IpAddress> parse_ipv6_literal(std::string_view text);
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The host of a parsed request URL as the connection will reach it: IP literals in their
// standard text, a trailing "." of a name removed.
std::string connection_host(std::string_view host);

// Decides which URLs and peer addresses a request may use. The HTTP client asks for every
// hop before connecting, and for the addresses of the hop's lookup (or of the lookup a pooled
// connection was made from) before using any of them: the addresses are judged together, so
// that a name is refused whole rather than reached through the addresses that pass.
class FetchPolicy {
 public:
  virtual ~FetchPolicy() = default;
  virtual bool url_allowed(const RequestUrl& url) const = 0;
  virtual bool addresses_allowed(const RequestUrl& url,
                                 std::span<const IpAddress> addresses) const = 0;
  // A lookup that gave this one address.
  bool address_allowed(const RequestUrl& url, const IpAddress& address) const {
    return addresses_allowed(url, std::span<const IpAddress>(&address, 1));
  }
};

using FetchPolicyHandle = std::shared_ptr<const FetchPolicy>;

// The error of a refused request; not retried.
NotifyError fetch_refused(std::string_view host);

}  // namespace tidewing
