/*
 * Chooses the certificates that TLS peers are checked against. load_trust_anchors reads the file
 * an environment variable names, pem_certificates turns its text into DER, and a default
 * TrustAnchors stands for the built-in roots whenever the file gives nothing. Two function-local
 * statics hold the parsed bundle and the process-wide choice.
 */
#include "http/net.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tidewing::net {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// What is trimmed around each line of a PEM file: spaces, tabs and the CR of a CRLF line end
// (inside a line only spaces and tabs are dropped).
constexpr std::string_view kLineBlanks = " \t\r";

}  // namespace

std::vector<std::string> pem_certificates(std::string_view text) {
  std::vector<std::string> out;
  std::string label;  // the open section's label; empty outside a section
  std::string body;
  bool inside = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = utf8::trim_bytes(text.substr(0, nl), kLineBlanks);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "-----BEGIN CERTIFICATE-----" has 27 characters; less 11 in front and 5 behind, the label is
    // the 11 of "CERTIFICATE". A BEGIN line inside an open section discards what was gathered so
    // far.
    if (line.starts_with(kBegin) && line.ends_with(kDashes) &&
        line.size() >= kBegin.size() + kDashes.size()) {
      label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      body.clear();
      inside = true;
      continue;
    }
    if (!inside) continue;
    // Any END line closes the section; the label of its BEGIN line decides whether it counts. A
    // section that is never closed yields nothing.
    if (line.starts_with(kEnd)) {
      inside = false;
      if (label != "CERTIFICATE") continue;
      if (auto der = base64_decode(body); der && !der->empty()) out.push_back(std::move(*der));
      continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  return out;
}

const std::vector<std::string>& builtin_roots() {
  static const std::vector<std::string> roots = pem_certificates(builtin_roots_pem());
  return roots;
}

TrustAnchors load_trust_anchors(const Env& env) {
  for (std::string_view name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"}) {
    auto value = env.env_var(name);
    // Only an unset or empty variable passes the turn to the next name; an unreadable file or one
    // without certificates ends the search with the built-in roots.
    if (!value || value->empty()) continue;
    const std::string& path = *value;
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 8192);
    // Cleared so that an older error is not reported; if opening sets no code, ENOENT stands in.
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in) {
      const int err = errno != 0 ? errno : ENOENT;
      log::warn("tidewing::net", "{}: cannot read {}: {}; using the {} roots", name, path,
                std::strerror(err), "bundled");
      return {};
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto certs = pem_certificates(text);
    if (certs.empty()) {
      log::warn("tidewing::net", "{}: no certificate in {}; using the {} roots", name, path,
                "bundled");
      return {};
    }
    // Certificates from the file replace the built-in roots instead of adding to them.
    return TrustAnchors{false, std::move(certs)};
  }
  return {};
}

// The environment is read on the first call only, so later changes to the variables have no
// effect.
const TrustAnchors& tls_root_store() {
  static const TrustAnchors anchors = load_trust_anchors(*system_env());
  return anchors;
}

}  // namespace tidewing::net
