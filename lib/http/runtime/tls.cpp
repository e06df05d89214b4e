/*
 * Builds OpenSSL client contexts and prepares single connections for a host. A context is made
 * once for each verify setting and kept in a locked cache, and the verifying one draws on a
 * process-wide store of trust anchors. For a connection, the host text is first sorted into IP
 * literal or DNS name, and that decision later selects SNI and the kind of certificate check.
 * OpenSSL reports through an error queue, so it is cleared before work whose failure text will be
 * read.
 */
#include "http/runtime/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "http/net.hpp"

namespace tidewing::runtime {

namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error and discards the others, so they cannot turn up in a later
  // report.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The anchors as one shared X509 store; the certificates that OpenSSL cannot read are left out.
X509_STORE* anchor_store() {
  // Built on the first call and kept until the process ends, so anchors set after that do not
  // reach it.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    const auto& anchors = net::tls_root_store();
    const auto& certs = anchors.builtin ? net::builtin_roots() : anchors.der;
    for (const auto& der : certs) {
      // d2i_X509 moves the pointer it is given, hence the separate variable.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      X509_STORE_add_cert(s, cert);  // a duplicate is refused and harmless
      // The store holds its own reference to an added certificate, so this one is released.
      X509_free(cert);
    }
    ERR_clear_error();
    // Every certificate given is an anchor in its own right, root or not.
    X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
    return s;
  }();
  return store;
}

bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    bool digits = true;
    for (unsigned char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (!(c >= '0' && c <= '9')) digits = false;
    }
    last_all_digits = digits;
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace

std::expected<TlsConfig, std::string> tls_client_config(bool verify) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected(openssl_error_text());
  // The context owns the raw handle from here on, so the early returns below free it.
  auto ctx = std::make_shared<ssl::context>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return std::unexpected(openssl_error_text());
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (verify) {
    // The set1 form takes a new reference, leaving the shared store alive when this context is
    // freed.
    SSL_CTX_set1_cert_store(raw, anchor_store());
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

std::string no_verify_debug() {
  return fmt::format("NoVerify({})", OpenSSL_version(OPENSSL_VERSION));
}

Result<TlsServerName> tls_server_name(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const std::string text(bare);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    return TlsServerName{text, true};
  }
  // Checks the text with its brackets: "[::1]" has already become the address "::1", but
  // "[example.com]" fails here.
  if (!valid_dns_name(host)) {
    return std::unexpected(
        NotifyError::transient(fmt::format("invalid TLS server name {}: invalid dns name", host)));
  }
  return TlsServerName{std::string(host), false};
}

std::expected<void, std::string> apply_server_name(SSL* ssl, const TlsServerName& name,
                                                   bool verify) {
  ERR_clear_error();
  // SNI carries DNS names only, so an IP literal is left out.
  if (!name.ip && SSL_set_tlsext_host_name(ssl, name.name.c_str()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int ok = name.ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, name.name.c_str(), name.name.size());
  if (ok != 1) return std::unexpected(openssl_error_text());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

Result<TlsConfig> TlsConfigCache::get(bool verify) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[verify ? 1 : 0];
  if (!slot) {
    // Built under the lock, so concurrent first callers share one context. A failure leaves the
    // slot empty and the next call tries again.
    auto made = tls_client_config(verify);
    if (!made) return std::unexpected(NotifyError::transient("bad request: " + made.error()));
    slot = std::move(*made);
  }
  return slot;
}

bool TlsConfigCache::filled(bool verify) const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(slots_[verify ? 1 : 0]);
}

}  // namespace tidewing::runtime
