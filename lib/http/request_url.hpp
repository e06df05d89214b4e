// The HTTP client's own reader for absolute http and https URLs: the normalised target it
// sends, the authority of Host and CONNECT, origins, Referer values and redirect targets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

struct RequestUrl {
  bool https = false;
  std::string host;  // ASCII lower case, Punycode labels, IPv6 without brackets
  std::uint16_t port = 80;
  std::optional<std::string> user;  // percent-decoded
  std::string password;             // percent-decoded; empty without ":"
  std::string path_and_query;       // begins with "/"

  std::string_view scheme() const { return https ? "https" : "http"; }
  bool operator==(const RequestUrl&) const = default;
};

// The message is one of the parser's failure texts.
std::expected<RequestUrl, std::string> parse_request_url(std::string_view text);
std::string format_authority(const RequestUrl& url);
bool same_origin(const RequestUrl& a, const RequestUrl& b);
std::optional<std::string> referer_url(const RequestUrl& old_url, const RequestUrl& new_url);
std::optional<RequestUrl> resolve_redirect_url(const RequestUrl& current,
                                               std::string_view location);

// RFC 3492 Punycode of one label (no "xn--"); none when the encoding overflows.
std::optional<std::string> punycode_encode(std::u32string_view label);

}  // namespace tidewing
