// The building blocks of the Matrix end-to-end encryption: HKDF, HMAC and SHA-256, the AES-256
// block and the CBC and CTR modes over it, the message-key split, canonical JSON, unpadded
// base64, the protobuf-style fields of the Olm and Megolm messages, Ed25519 and X25519. Every
// function is pure apart from the ones that take an environment for random bytes. The
// cryptographic library stays in the sources; this header names our own types only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/ed25519.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

namespace tidewing::services::matrix::e2ee {

// Bytes of key material: overwritten with zeros when released or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, '\0') {}
  // Takes the buffer of `bytes` over (a string longer than the short-string buffer is moved
  // without a copy; the short form left behind is wiped).
  explicit SecretBytes(std::string&& bytes);
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  static SecretBytes copy_of(std::string_view bytes) { return SecretBytes(std::string(bytes)); }
  static SecretBytes random(const Env& env, std::size_t size);

  std::string_view view() const { return bytes_; }
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void wipe();

 private:
  std::string bytes_;
};

// The error of a primitive: one of the fixed texts below.
struct CryptoError {
  std::string message;
  std::string debug() const { return "CryptoError(" + message + ")"; }
  bool operator==(const CryptoError&) const = default;
};

inline constexpr std::string_view kInvalidBase64 = "invalid base64";
inline constexpr std::string_view kEd25519KeySize = "ed25519 key must be 32 bytes";
inline constexpr std::string_view kX25519KeySize = "x25519 key must be 32 bytes";
inline constexpr std::string_view kX25519PublicSize = "x25519 public key must be 32 bytes";
inline constexpr std::string_view kX25519ZeroSecret = "x25519 shared secret is zero";

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// HKDF-SHA256 (RFC 5869). No salt is 32 zero bytes; a salt of any other length is the HMAC
// key as it is.
SecretBytes hkdf_sha256(std::string_view ikm, std::optional<std::string_view> salt,
                        std::string_view info, std::size_t length);
std::string e2ee_hmac_sha256(std::string_view key, std::string_view message);
std::string e2ee_sha256_digest(std::string_view bytes);

struct MessageKeys {
  SecretBytes aes_key;   // 32 bytes
  SecretBytes hmac_key;  // 32 bytes
  SecretBytes iv;        // 16 bytes
};
// Bytes 0-31, 32-63 and 64-79 of 80 derived bytes.
MessageKeys split_message_keys(const SecretBytes& derived);

// An AES-256 key ready to encrypt whole blocks; none unless the key is 32 bytes.
std::optional<AesBlockEncryptor> aes256_key_schedule(std::string_view key);

// AES-256-CBC with PKCS#7 padding (1 to 16 bytes always added); the IV is not prefixed.
// Empty on a key that is not 32 bytes or an IV that is not 16.
std::string aes256_cbc_encrypt(std::string_view key, std::string_view iv,
                               std::string_view plaintext);
// AES-256 in counter mode from a 16-byte initial counter block, incremented as one 128-bit
// big-endian number per block. Encrypts and decrypts; none on a bad key or block size.
std::optional<std::string> aes256_ctr(std::string_view key, std::string_view counter_block,
                                      std::string_view data);

// The signed byte form of a JSON value: members sorted by the bytes of their keys, no blank,
// raw UTF-8, control characters escaped.
std::string canonical_json(const nlohmann::json& value);

// Standard alphabet, no "=".
std::string unpadded_base64_encode(std::string_view bytes);
// Reads the standard and the URL-safe alphabet, with or without padding, and accepts spare
// bits in the last character.
CryptoResult<std::string> unpadded_base64_decode(std::string_view text);

std::string varint_encode(std::uint64_t value);
std::string pb_varint_field(std::uint32_t field, std::uint64_t value);
std::string pb_bytes_field(std::uint32_t field, std::string_view bytes);

// An Ed25519 key pair with the seed it was made from, so that its record can be written back.
// Copies share the key.
class Ed25519KeyPair {
 public:
  const std::string& public_key() const { return key_.public_key(); }  // 32 bytes
  std::string public_key_b64() const { return unpadded_base64_encode(public_key()); }
  const SecretBytes& seed() const { return seed_; }
  std::string sign(std::string_view message) const { return key_.sign(message); }

 private:
  friend CryptoResult<Ed25519KeyPair> ed25519_from_seed(SecretBytes seed);
  Ed25519KeyPair(SecretBytes seed, Ed25519Key key) : seed_(std::move(seed)), key_(std::move(key)) {}
  SecretBytes seed_;
  Ed25519Key key_;
};

Ed25519KeyPair new_ed25519_key(const Env& env);
CryptoResult<Ed25519KeyPair> ed25519_from_seed(SecretBytes seed);
CryptoResult<Ed25519KeyPair> ed25519_from_b64_seed(std::string_view text);
std::string ed25519_sign(const Ed25519KeyPair& key, std::string_view message);
// False for every failure (bad base64, wrong sizes, a signature that does not verify).
bool ed25519_verify(std::string_view public_key_b64, std::string_view message,
                    std::string_view signature_b64);

CryptoResult<SecretBytes> x25519_secret_from_b64(std::string_view text);
// The public key of a 32-byte secret (clamped as X25519 does); empty on another size.
std::string x25519_public_key_of(const SecretBytes& secret);
CryptoResult<SecretBytes> x25519_shared_secret(const SecretBytes& secret,
                                               std::string_view peer_public);

}  // namespace tidewing::services::matrix::e2ee
