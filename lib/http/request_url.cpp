/*
 * Writes URL parts back out as text: Punycode for one host label, the authority and the Referer
 * value. The origin check compares fields directly, which relies on RequestUrl holding a
 * lower-case host and a filled-in port.
 */
#include "http/request_url.hpp"

#include <fmt/format.h>

namespace tidewing {

// ASCII characters come first, then '-', then one variable-length number per other character,
// taken in code point order. "bücher" becomes "bcher-kva": ü gives delta (252 - 128) * 6 = 744,
// plus 1 for the b before it, and 745 is written as "kva".
std::optional<std::string> punycode_encode(std::u32string_view input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Tests for overflow by dividing, before the product is formed.
    if ((m - n) > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// A host with a colon is an IPv6 address, and its brackets come back here: "::1" on plain http
// port 8080 gives "[::1]:8080".
std::string format_authority(const RequestUrl& url) {
  std::string out = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.https ? 443 : 80)) out += fmt::format(":{}", url.port);
  return out;
}

bool same_origin(const RequestUrl& a, const RequestUrl& b) {
  return a.https == b.https && a.host == b.host && a.port == b.port;
}

// A step from https to http sends no Referer, another origin gets only scheme, authority and "/",
// and the user and password are left out in both forms.
std::optional<std::string> referer_url(const RequestUrl& old_url, const RequestUrl& new_url) {
  if (old_url.https && !new_url.https) return std::nullopt;
  if (same_origin(old_url, new_url))
    return fmt::format("{}://{}{}", old_url.scheme(), format_authority(old_url),
                       old_url.path_and_query);
  return fmt::format("{}://{}/", old_url.scheme(), format_authority(old_url));
}

}  // namespace tidewing
