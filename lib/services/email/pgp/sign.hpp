// Version 4 OpenPGP signatures with SHA-256, made with an RSA key (PKCS #1 v1.5) or an
// Ed25519 key: the detached signatures of signed mail and the certifications of generated keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/ed25519.hpp"

namespace tidewing::services {

struct PgpRsaKey {
  RsaSigner key;
  std::size_t bits = 0;
};

struct PgpSigner {
  std::uint8_t algorithm = 22;  // 1 or 3 for RSA keys, 22 for Ed25519
  std::string fingerprint;      // 20 bytes
  std::string key_id;           // its last 8 bytes
  std::optional<PgpRsaKey> rsa;
  std::optional<Ed25519Key> ed25519;  // used when `rsa` is absent
};

namespace pgp_signature {
inline constexpr std::uint8_t kBinary = 0x00, kPositiveCertification = 0x13, kSubkeyBinding = 0x18;
}

// One subpacket: a length octet (data length plus one), the type, the data (under 191 bytes).
void push_pgp_subpacket(std::string& area, std::uint8_t type, std::string_view data);

// The whole signature packet (tag 2) over `data`; the hashed area holds the creation time,
// `extra_hashed` and the issuer fingerprint, the unhashed one the issuer key ID. None when the
// signer has no key or the RSA facility refuses.
std::optional<std::string> make_pgp_signature(const PgpSigner& signer, std::uint8_t type,
                                              std::string_view extra_hashed, std::string_view data,
                                              std::uint32_t created);

}  // namespace tidewing::services
