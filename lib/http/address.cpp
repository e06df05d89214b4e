/*
 * Converts between host text and IpAddress. Numeric IPv4 spellings are parsed here part by part,
 * while IPv6 goes through the platform's inet_pton and inet_ntop. connection_host combines parsing
 * and text(), so different spellings of one address end as the same string, and names pass
 * through.
 */
#include "http/address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace tidewing {

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress a;
  a.family = Family::V4;
  // Most significant byte first; the twelve unused bytes stay zero, which the defaulted == relies
  // on because it compares all sixteen.
  a.bytes[0] = static_cast<std::uint8_t>(value >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(value >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(value);
  return a;
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string IpAddress::text() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

namespace {

// One part of a numeric IPv4 spelling; none when it is not a number or exceeds 32 bits.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() > 1 && part[0] == '0') {
    // A lone "0" stays decimal. "010" gives 8, and "08" fails the digit check below.
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot wrap however long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<IpAddress> parse_ipv4_literal(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    auto part = ipv4_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // Empty parts are refused too, so "1..2" and a trailing dot both fail.
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const std::size_t rest_bits = 8 * (5 - parts.size());
  const std::uint64_t last = parts.back();
  if (rest_bits < 32 && last >> rest_bits != 0) return std::nullopt;
  value |= static_cast<std::uint32_t>(last);
  return IpAddress::v4(value);
}

std::optional<IpAddress> parse_ipv6_literal(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN + 8) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  IpAddress a;
  a.family = IpAddress::Family::V6;
  if (::inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_ipv6_literal(text);
  return parse_ipv4_literal(text);
}

std::string connection_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = parse_ipv6_literal(host)) return v6->text();
    return std::string(host);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (auto v4 = parse_ipv4_literal(host)) return v4->text();
  return std::string(host);
}

NotifyError fetch_refused(std::string_view host) {
  return NotifyError::unsupported(fmt::format("the server's address rules refuse {}", host));
}

}  // namespace tidewing
