// OpenPGP wire formats shared by signing, encryption and key handling (RFC 4880, version 4
// keys): packet headers, multiprecision integers, the ASCII armor with its CRC-24, algorithm
// names, key packet layouts, fingerprints and the key-flags reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing::services {

namespace pgp_tag {
inline constexpr std::uint8_t kSessionKey = 1, kSignature = 2, kSecretKey = 5, kPublicKey = 6,
                              kSecretSubkey = 7, kLiteral = 11, kUserId = 13, kPublicSubkey = 14,
                              kEncryptedData = 18;
}

struct PgpPacket {
  std::uint8_t tag = 0;
  std::string_view body;
  std::string_view rest;
};

// Old and new formats; partial and indeterminate lengths, and short input, give none.
std::optional<PgpPacket> parse_pgp_packet_header(std::string_view bytes);
// Always the new format.
std::string write_pgp_packet(std::uint8_t tag, std::string_view body);
// Appends the MPI of a big-endian value (leading zero bytes dropped).
void write_pgp_mpi(std::string& out, std::string_view value);

// The value bytes of the MPI at `at`, advancing `at` past it; none when it runs past `body`.
std::optional<std::string_view> read_pgp_mpi(std::string_view body, std::size_t& at);

std::string pgp_algorithm_name(int id);

// The curve OIDs of version 4 EdDSA and ECDH keys, without their length octet.
inline constexpr std::string_view kEd25519Oid = "\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01";
inline constexpr std::string_view kCurve25519Oid = "\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01";

// The length of the public fields at the start of a version 4 key body; none when malformed
// or of another algorithm than RSA, EdDSA and ECDH.
std::optional<std::size_t> pgp_public_part_length(std::string_view body);
// The first key-flags octet of a version 4 signature's hashed area.
std::optional<std::uint8_t> pgp_key_flags(std::string_view body);

// Whether a key may be used: a revocation signature of the primary key names it, or the key
// expiration time of its newest self-signature (or subkey binding) has passed.
enum class PgpKeyState : std::uint8_t { Usable, Revoked, Expired };

// A primary key or subkey packet with what the signatures after it say of it.
struct PgpKeyEntry {
  std::string_view body;
  bool subkey = false;
  bool flags_known = false;
  std::uint8_t flags = 0;  // the key-flags octets of its signatures ORed
  PgpKeyState state = PgpKeyState::Usable;
};

// The key packets of binary key data in order: public keys and subkeys, or (`secret`) secret
// keys and subkeys; their state at `now` (seconds since 1970). None when a packet header
// cannot be read.
std::optional<std::vector<PgpKeyEntry>> read_pgp_key_entries(std::string_view bytes, bool secret,
                                                             std::uint32_t now);

// 0x99, the 2-octet length and the public-key body: what the fingerprint hashes.
std::string pgp_fingerprint_input(std::string_view public_body);
std::string pgp_fingerprint(std::string_view public_body);  // 20 bytes
std::string pgp_key_id(std::string_view public_body);       // the last 8 of them
// The public body, 0 (unprotected), the MPI of the secret and its 2-octet checksum.
std::string pgp_secret_key_body(std::string_view public_body, std::string_view secret);

std::uint32_t crc24(std::string_view data);
// "-----BEGIN PGP {kind}-----", base64 in lines of 64, "=" checksum, "-----END PGP {kind}-----".
std::string armor_pgp_block(std::string_view kind, std::string_view data);
// The data of the first armored block of `text`; none when there is none, it does not decode,
// or its checksum does not match.
std::optional<std::string> read_pgp_armor(std::string_view text);

}  // namespace tidewing::services
