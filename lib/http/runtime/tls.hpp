// TLS client configurations (TLS 1.3 and 1.2 only, OpenSSL's default provider), the server-name
// rule, and the HTTP client's two-slot cache of configurations.
#pragma once

#include <boost/asio/ssl.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tidewing::runtime {

namespace ssl = boost::asio::ssl;

using TlsConfig = std::shared_ptr<ssl::context>;

// A verifying configuration checks the chain against the trust anchors (net.hpp); the other
// one accepts any certificate but still checks the handshake signatures (NoVerify).
std::expected<TlsConfig, std::string> tls_client_config(bool verify);

// The accepting verifier's debug text.
std::string no_verify_debug();

struct TlsServerName {
  std::string name;  // the DNS name, or the address text of an IP literal
  bool ip = false;
};

// An IP literal becomes an address name; any other text must be a valid DNS name. Fails with
// the transport error "invalid TLS server name {}: {}".
Result<TlsServerName> tls_server_name(std::string_view host);

// Puts the server name on a fresh connection: SNI for DNS names and, when verifying, the host
// check against the certificate (DNS name or IP address). Returns the library's text on failure.
std::expected<void, std::string> apply_server_name(SSL* ssl, const TlsServerName& name,
                                                   bool verify);

// Slot 0: no verification, slot 1: verification. Filled on first use under the lock.
class TlsConfigCache {
 public:
  // The configuration for `verify`, or the transport error "bad request: {}".
  Result<TlsConfig> get(bool verify);
  bool filled(bool verify) const;

 private:
  mutable std::mutex mutex_;
  TlsConfig slots_[2];
};

}  // namespace tidewing::runtime
