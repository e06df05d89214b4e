// Trust anchors for verified TLS: the certificates of the PEM file that SSL_CERT_FILE (or,
// when that is unset or empty, REQUESTS_CA_BUNDLE) names, or else the built-in roots, which
// are Debian's ca-certificates bundle embedded at build time. Loaded once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace tidewing::net {

struct TrustAnchors {
  bool builtin = true;           // the built-in roots were chosen
  std::vector<std::string> der;  // the certificates, DER, in file order
};

// The CERTIFICATE sections of a PEM text, decoded, in order; other sections and sections
// that do not decode are skipped.
std::vector<std::string> pem_certificates(std::string_view text);

// The embedded bundle as PEM text, and its certificates.
std::string_view builtin_roots_pem();
const std::vector<std::string>& builtin_roots();

// The loading rule itself, reading variables from `env` (warnings go to tidewing::net).
TrustAnchors load_trust_anchors(const Env& env);

// The process-wide anchors: load_trust_anchors(system environment) on first use, then reused.
const TrustAnchors& tls_root_store();

}  // namespace tidewing::net
