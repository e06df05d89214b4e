/*
 * Decides whether a request goes through a proxy and which one. proxy_from_env reads the
 * environment once into ProxySettings, with parse_proxy_url decoding each server and NO_PROXY
 * becoming a list of lower-case bypass entries. For each URL select_proxy picks the server by
 * scheme, then tries the entries in turn; the first match means a direct connection, shown as an
 * empty result.
 */
#include "http/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

// The upper-case name first, then its lower-case form; unset, blank or non-UTF-8 values count
// as absent. The value is returned untrimmed.
std::optional<std::string> read_var(const Env& env, std::string_view upper) {
  // A blank HTTP_PROXY does not hide a usable http_proxy, since the loop moves on to the second
  // name.
  for (const std::string& name : {std::string(upper), utf8::to_ascii_lower(upper)}) {
    auto value = env.env_var(name);
    if (value && utf8::is_valid(*value) && !utf8::trim_ascii(*value).empty()) return value;
  }
  return std::nullopt;
}

struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// inet_pton needs a terminated string, hence the copy. An IPv4 address fills the first 4 bytes and
// the rest stay zero.
std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

// Compares whole bytes, then the top bits of the next one: for 12 bits, one byte and then mask
// 0xF0. `bits` must not exceed the address width, which select_proxy ensures.
bool prefix_matches(const IpAddress& a, const IpAddress& b, std::uint32_t bits) {
  for (std::uint32_t i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (const std::uint32_t rest = bits % 8; rest != 0) {
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((a.bytes[bits / 8] & mask) != (b.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

struct IpEntry {
  IpAddress address;
  std::optional<std::uint32_t> prefix;
};

// Accepts an address with optional brackets and an optional "/bits"; anything else gives nothing,
// and the caller then treats the entry as a name.
std::optional<IpEntry> parse_ip_entry(std::string_view entry) {
  IpEntry out;
  const auto slash = entry.find('/');
  if (slash != std::string_view::npos) {
    std::string_view bits = entry.substr(slash + 1);
    if (bits.starts_with('+')) bits.remove_prefix(1);
    if (bits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after every digit, so the 64-bit value cannot overflow however long the text is.
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    out.prefix = static_cast<std::uint32_t>(value);
  }
  std::string_view address = entry.substr(0, slash);
  if (address.starts_with('[')) address.remove_prefix(1);
  if (address.ends_with(']')) address.remove_suffix(1);
  auto ip = parse_ip(address);
  if (!ip) return std::nullopt;
  out.address = *ip;
  return out;
}

bool name_matches(std::string_view entry, std::string_view host) {
  while (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry == "*" || entry == host) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::optional<ProxyServer> parse_proxy_url(std::string_view value) {
  std::string text(utf8::trim_ascii(value));
  // A bare "proxy.local:3128" is read as an http URL.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parse_request_url(text);
  if (!url) return std::nullopt;
  ProxyServer proxy{url->host, url->port, url->https, std::nullopt};
  // User "u" with password "p" gives "Basic dTpw", the base64 form of "u:p".
  if (url->user) proxy.authorization = "Basic " + base64_encode(*url->user + ":" + url->password);
  return proxy;
}

ProxySettings proxy_from_env(const Env& env) {
  ProxySettings settings;
  // REQUEST_METHOD marks a CGI process, where HTTP_PROXY may hold a client's Proxy header, so no
  // proxy variable is read.
  if (auto method = env.env_var("REQUEST_METHOD"); method && utf8::is_valid(*method))
    return settings;
  std::optional<ProxyServer> all;
  if (auto v = read_var(env, "ALL_PROXY")) all = parse_proxy_url(*v);
  std::optional<ProxyServer> http, https;
  if (auto v = read_var(env, "HTTP_PROXY")) http = parse_proxy_url(*v);
  if (auto v = read_var(env, "HTTPS_PROXY")) https = parse_proxy_url(*v);
  // ALL_PROXY fills in for a scheme whose own variable is absent or does not parse.
  settings.http = http ? http : all;
  settings.https = https ? https : all;
  if (auto v = read_var(env, "NO_PROXY")) {
    std::string_view rest = *v;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string entry = utf8::to_ascii_lower(utf8::trim_ascii(rest.substr(0, comma)));
      if (!entry.empty()) settings.bypass.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

std::optional<ProxyServer> select_proxy(const ProxySettings& settings, const RequestUrl& url) {
  const std::optional<ProxyServer>& proxy = url.https ? settings.https : settings.http;
  if (!proxy) return std::nullopt;
  if (settings.bypass.empty()) return proxy;
  const auto host_ip = parse_ip(url.host);
  for (const std::string& entry : settings.bypass) {
    // An address host is compared by bits with address entries of its own family. Entries that are
    // no address fall through to name_matches, so "*" also covers address hosts.
    if (host_ip) {
      if (auto ip_entry = parse_ip_entry(entry)) {
        if (ip_entry->address.v6 != host_ip->v6) continue;
        const std::uint32_t width = host_ip->v6 ? 128 : 32;
        const std::uint32_t bits =
            ip_entry->prefix && *ip_entry->prefix <= width ? *ip_entry->prefix : width;
        if (prefix_matches(ip_entry->address, *host_ip, bits)) return std::nullopt;
        continue;
      }
    }
    if (name_matches(entry, url.host)) return std::nullopt;
  }
  return proxy;
}

}  // namespace tidewing
