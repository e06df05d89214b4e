// Proxy settings read once from the environment, and the choice of proxy per request URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "http/request_url.hpp"

namespace tidewing {

struct ProxyServer {
  std::string host;
  std::uint16_t port = 80;
  bool https = false;                        // speak TLS to the proxy itself
  std::optional<std::string> authorization;  // "Basic ..." when the proxy URL had a user
  bool operator==(const ProxyServer&) const = default;
};

struct ProxySettings {
  std::vector<std::string> bypass;  // trimmed, lower case, no empty entries
  std::optional<ProxyServer> http;
  std::optional<ProxyServer> https;
};

// Reads ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each upper case first, then lower
// case) from `env`; nothing at all when REQUEST_METHOD is set.
ProxySettings proxy_from_env(const Env& env);
// A proxy URL ("host:port" alone means http://host:port); none when it does not parse.
std::optional<ProxyServer> parse_proxy_url(std::string_view value);
std::optional<ProxyServer> select_proxy(const ProxySettings& settings, const RequestUrl& url);

}  // namespace tidewing
