// The HTTP/1 client behind send_http_request: validation, proxy choice, pooled or new
// connections, the head and body machines driven over the connection, one retry on a stale
// reused connection, and redirects.
#pragma once

#include <boost/asio.hpp>
#include <string>

#include "http/proxy.hpp"
#include "http/request.hpp"
#include "http/runtime/client/connection.hpp"
#include "http/runtime/tls.hpp"

namespace tidewing::runtime {

class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, std::string user_agent, ProxySettings proxies);

  // `request` is borrowed until the task completes (the Platform's contract).
  Task<Result<HttpResponse>> send(const OutgoingRequest& request);

  ConnectionPool& pool() { return pool_; }
  TlsConfigCache& tls_cache() { return tls_; }
  const ProxySettings& proxies() const { return proxies_; }
  // For tests: answers the client's lookups in place of the system resolver.
  void set_resolver(HostResolver resolver) { resolver_ = std::move(resolver); }

 private:
  asio::any_io_executor ex_;
  std::string user_agent_;
  ProxySettings proxies_;
  TlsConfigCache tls_;
  ConnectionPool pool_;
  HostResolver resolver_;
};

}  // namespace tidewing::runtime
