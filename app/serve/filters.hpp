// The server's outgoing-address rules: the rule lists of `attach_allow_url` and
// `attach_reject_url`, the wildcard matcher, the public-address test of the `internal` rule,
// and the fetch policy that the HTTP client applies to every hop and address of the
// downloads, includes and pre-planning fetches the server makes for its callers.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.hpp"
#include "http/request_url.hpp"

namespace tidewing::app::serve {

struct UrlRule {
  enum class Kind { Internal, Host, Url };
  Kind kind = Kind::Host;
  std::vector<std::string> schemes;  // Url rules: one scheme, or http and https
  std::string host_pattern;
  std::string path_pattern;  // empty: every path
  bool operator==(const UrlRule&) const = default;
};

using UrlRules = std::vector<UrlRule>;

// Splits at commas, blanks, tabs and line feeds; every item becomes a rule (lower-cased).
UrlRules split_url_rules(std::string_view text);
// "*" any run, "?" one character, anything else itself; over code points.
bool wildcard_match(std::string_view pattern, std::string_view text);
// False for the special-use ranges (private, loopback, link-local, documentation, multicast,
// reserved ...); IPv4-mapped, NAT64 and 6to4 addresses are judged by the IPv4 address inside.
bool is_public_address(const IpAddress& address);

// The parts of a URL that the rules compare, lower-cased.
struct UrlParts {
  std::string scheme;
  std::string host;       // as the connection reaches it (http/address.hpp)
  std::string host_port;  // host ":" port ([v6]:port for IPv6)
  std::string path;       // up to "?", "/" when empty
};
UrlParts url_parts(const RequestUrl& url);
// The text rules (every kind but internal) of a list that match the URL.
bool any_text_rule_matches(const UrlRules& rules, const UrlParts& parts);

using AddressClassifier = std::function<bool(const IpAddress&)>;

class ServerFetchPolicy final : public FetchPolicy {
 public:
  // `is_public` defaults to is_public_address (tests let loopback addresses play public ones).
  ServerFetchPolicy(UrlRules allow, UrlRules reject, AddressClassifier is_public = {});
  bool url_allowed(const RequestUrl& url) const override;
  // The internal rule matches when the lookup gave no address or any address that is not
  // public; the text rules decide as in url_allowed.
  bool addresses_allowed(const RequestUrl& url,
                         std::span<const IpAddress> addresses) const override;

 private:
  bool public_address(const IpAddress& address) const;
  UrlRules allow_;
  UrlRules reject_;
  bool allow_internal_ = false;
  bool reject_internal_ = false;
  AddressClassifier is_public_;
};

// The attachment check of a URL text: parsed by the HTTP client's reader, then the text
// rules; the internal rule is judged later on the addresses the download connects to.
bool url_text_permitted(const FetchPolicy& policy, std::string_view url);

}  // namespace tidewing::app::serve
