/*
 * Builds a version 4 signature packet as one byte string. The header with its hashed area is
 * assembled once, hashed behind the data, and reused as the start of the packet body, so the
 * signed header and the sent one are the same bytes.
 */
#include "services/email/pgp/sign.hpp"

#include "base/digest.hpp"
#include "services/email/pgp/packets.hpp"

namespace tidewing::services {

namespace mail_pgp_sign {

void push_be(std::string& out, std::uint64_t value, int octets) {
  for (int shift = 8 * (octets - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace mail_pgp_sign

void push_pgp_subpacket(std::string& area, std::uint8_t type, std::string_view data) {
  // The length counts the type octet as well: a 4-byte creation time gives 5.
  area.push_back(static_cast<char>(data.size() + 1));
  area.push_back(static_cast<char>(type));
  area.append(data);
}

std::optional<std::string> make_pgp_signature(const PgpSigner& signer, std::uint8_t type,
                                              std::string_view extra_hashed, std::string_view data,
                                              std::uint32_t created) {
  if (!signer.rsa && !signer.ed25519) return std::nullopt;
  std::string hashed;
  std::string time;
  mail_pgp_sign::push_be(time, created, 4);
  push_pgp_subpacket(hashed, 2, time);
  hashed.append(extra_hashed);
  push_pgp_subpacket(hashed, 33, "\x04" + signer.fingerprint);
  std::string unhashed;
  push_pgp_subpacket(unhashed, 16, signer.key_id);

  std::string header;
  header.push_back(4);
  header.push_back(static_cast<char>(type));
  header.push_back(static_cast<char>(signer.algorithm));
  header.push_back(8);  // SHA-256
  mail_pgp_sign::push_be(header, hashed.size() >= 65536 ? 0 : hashed.size(), 2);
  header += hashed;

  // A verifier rebuilds this exact order: data, header, then 0x04 0xFF and the header length in
  // four octets. Those last six octets are the 6 in the reserve.
  std::string signed_bytes;
  signed_bytes.reserve(data.size() + header.size() + 6);
  signed_bytes.append(data);
  signed_bytes += header;
  signed_bytes += "\x04\xFF";
  mail_pgp_sign::push_be(signed_bytes, header.size(), 4);
  const std::string digest = sha256_digest(signed_bytes);

  std::string body = header;
  mail_pgp_sign::push_be(body, unhashed.size(), 2);
  body += unhashed;
  // The first two digest octets let a reader spot a mismatch before the public-key check.
  body.append(digest, 0, 2);
  if (signer.rsa) {
    // RSA is given the full bytes, Ed25519 the finished digest, because OpenPGP EdDSA signs the
    // hash.
    const auto value = signer.rsa->key.sign_sha256(signed_bytes);
    if (!value) return std::nullopt;
    write_pgp_mpi(body, *value);
  } else {
    const std::string value = signer.ed25519->sign(digest);
    if (value.size() != 64) return std::nullopt;
    write_pgp_mpi(body, std::string_view(value).substr(0, 32));
    write_pgp_mpi(body, std::string_view(value).substr(32));
  }
  return write_pgp_packet(pgp_tag::kSignature, body);
}

}  // namespace tidewing::services
