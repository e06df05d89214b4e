/*
 * Parses absolute http and https URLs into a normalised RequestUrl and resolves redirect locations
 * against one. Parsing cuts off the fragment, then the authority, then user information and port;
 * the host is converted and checked before the path is normalised and escaped. Redirect resolution
 * builds an absolute URL as text and runs it through the same parser, so a redirect target meets
 * the same rules as a first URL.
 */
#include "http/request_url.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Lower-cases the host and writes every non-ASCII label in its "xn--" form.
std::optional<std::string> host_to_ascii(std::string_view host) {
  // Lower-casing comes before the split, so the ASCII test and Punycode see the lowered label.
  // "Bücher.Example" becomes "xn--bcher-kva.example", and an empty label, as after a trailing dot,
  // stays empty.
  std::u32string lowered;
  std::size_t pos = 0;
  while (pos < host.size()) lowered.push_back(unicode_lower_char(utf8::decode_next(host, pos)));
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = lowered.find(U'.', start);
    const std::u32string_view label =
        std::u32string_view(lowered).substr(start, dot == std::u32string::npos ? dot : dot - start);
    bool ascii = true;
    for (char32_t c : label)
      if (c >= 0x80) ascii = false;
    if (ascii) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      auto encoded = punycode_encode(label);
      if (!encoded) return std::nullopt;
      out += "xn--";
      out += *encoded;
    }
    if (dot == std::u32string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// One leading '+' is accepted, and `port` is written only on success. Testing after each digit
// holds the value to at most 655359 when the test runs, far from 32-bit overflow.
bool valid_port_text(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Resolves "." and ".." with a stack of segments; ".." at the root removes nothing.
// "/a/./b/../c/.." leaves a on the stack and, as the last segment was a dot form, gives "/a/".
// Empty segments are kept, so "/a//b" is unchanged.
std::string normalize_path(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // These views point into `p`, which must not change from here on.
  std::vector<std::string_view> kept;
  std::string_view rest = p;
  bool trailing_dot = false;
  // The text before the first "/" is empty: the path part starts with "/" or is empty.
  if (const auto first = rest.find('/'); first != std::string_view::npos) {
    rest.remove_prefix(first + 1);
    for (;;) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      trailing_dot = false;
      if (segment == ".") {
        trailing_dot = true;
      } else if (segment == "..") {
        trailing_dot = true;
        if (!kept.empty()) kept.pop_back();
      } else {
        kept.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Without the emptiness test, "/.." would come out as "//".
  if (trailing_dot && !kept.empty()) out += '/';
  return out;
}

// '%' passes through, so existing escapes are not encoded twice: "a b%20c" becomes "a%20b%20c".
// The unsigned cast keeps the table index within 0 to 15 for bytes from 0x80 up.
void encode_target(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

bool scheme_chars_only(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace

std::expected<RequestUrl, std::string> parse_request_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("not an absolute URL");
  const std::string_view scheme = text.substr(0, sep);
  RequestUrl url;
  if (utf8::iequals(scheme, "https"))
    url.https = true;
  else if (!utf8::iequals(scheme, "http"))
    return std::unexpected(fmt::format("unsupported scheme {}", scheme));
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  const std::string_view path_part =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' ends the user information and the first ':' inside it ends the user:
  // "a@b:c:d@host" gives user "a@b" and password "c:d".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    url.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view host, port_text;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 address");
    bracketed = true;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) after.remove_prefix(1);
    port_text = after;
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("no host");
  std::string converted(host);
  if (!is_ascii(host)) {
    auto ascii = host_to_ascii(host);
    if (!ascii) return std::unexpected(fmt::format("invalid host {}", host));
    converted = std::move(*ascii);
  }
  // Runs on the converted text, so it also covers characters that lower-casing produced. A colon
  // is let through only inside brackets: "a:b:80" splits into host "a:b" and port "80" and fails
  // here.
  for (char ch : converted) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '%' || c == '@' || c == '[' || c == '\\' ||
        c == ']' || (!bracketed && c == ':'))
      return std::unexpected(fmt::format("invalid host {}", converted));
  }
  // An empty port, as in "host:", keeps the scheme's default.
  url.port = url.https ? 443 : 80;
  if (!port_text.empty() && !valid_port_text(port_text, url.port))
    return std::unexpected(fmt::format("invalid port {}", port_text));
  url.host = utf8::to_ascii_lower(converted);
  // The query is split off first, so its dots, slashes and backslashes are not taken for path
  // segments.
  const auto q = path_part.find('?');
  std::string target = normalize_path(path_part.substr(0, q));
  if (q != std::string_view::npos) {
    target += '?';
    target += path_part.substr(q + 1);
  }
  encode_target(url.path_and_query, target);
  return url;
}

std::optional<RequestUrl> resolve_redirect_url(const RequestUrl& current,
                                               std::string_view location) {
  location = utf8::trim_ascii(location);
  // The base carries no user or password, so a relative location drops them.
  const std::string base = fmt::format("{}://{}", current.scheme(), format_authority(current));
  const std::string_view current_path =
      std::string_view(current.path_and_query).substr(0, current.path_and_query.find('?'));
  std::string text;
  const auto sep = location.find("://");
  if (sep != std::string_view::npos && scheme_chars_only(location.substr(0, sep))) {
    text = location;
  } else if (location.starts_with("//")) {
    text = fmt::format("{}:{}", current.scheme(), location);
  } else if (location.empty() || location.starts_with('#')) {
    text = base + current.path_and_query;
  } else if (location.starts_with('/')) {
    text = base + std::string(location);
  } else if (location.starts_with('?')) {
    text = base + std::string(current_path) + std::string(location);
  } else {
    // Resolves against the directory: from "/a/b?x=1", "../c" makes "/a/../c", which the parser
    // turns into "/c". With the query already cut from current_path, a '/' inside it does not
    // count.
    const auto slash = current_path.rfind('/');
    const std::string_view dir =
        slash == std::string_view::npos ? std::string_view("/") : current_path.substr(0, slash + 1);
    text = base + std::string(dir) + std::string(location);
  }
  auto parsed = parse_request_url(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace tidewing
