// Block ciphers, authenticated encryption and signatures that services build their sealed
// and signed payloads from. Byte strings are std::string (any bytes); a failure is "none".
// The cryptographic library stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tidewing {

// One AES key (16, 24 or 32 bytes) ready to encrypt single 16-byte blocks, for modes whose
// chaining is written by the caller. Not shared between threads.
class AesBlockEncryptor {
 public:
  static std::optional<AesBlockEncryptor> make(std::string_view key);
  AesBlockEncryptor(AesBlockEncryptor&&) noexcept;
  AesBlockEncryptor& operator=(AesBlockEncryptor&&) noexcept;
  ~AesBlockEncryptor();

  // `in` and `out` may be the same block.
  bool encrypt_block(std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out);
  // ECB over `blocks` whole blocks, for modes that run the cipher over many independent
  // blocks at once; `in` and `out` may be the same buffer.
  bool encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

 private:
  struct State;
  explicit AesBlockEncryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// AES-GCM with a 16-, 24- or 32-byte key and a 12-byte nonce: the ciphertext followed by the
// 16-byte tag. None for a key or nonce of another length.
std::optional<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext,
                                        std::string_view associated_data = {});
// The inverse; none when the tag does not verify.
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                        std::string_view sealed,
                                        std::string_view associated_data = {});

// An RSA private key read from DER: PKCS#1 "RSAPrivateKey" or PKCS#8 "PrivateKeyInfo".
enum class RsaKeyForm : std::uint8_t { Pkcs1, Pkcs8 };

class RsaSigner {
 public:
  // None when the bytes are no RSA private key of that form or the key fails its check.
  static std::optional<RsaSigner> from_der(std::string_view der, RsaKeyForm form);
  // As from_der, for a key signed with again and again (a service's key file read on every
  // delivery): the imported key is shared through a small process-wide cache keyed by the
  // SHA-256 of `der` (the key bytes themselves are not kept beside it). A fresh key pays for
  // its import and for the library's first-use setup (blinding, Montgomery values), together
  // about as much as a signature; a shared key pays once. Safe to use from several threads.
  static std::optional<RsaSigner> from_der_shared(std::string_view der, RsaKeyForm form);
  RsaSigner(RsaSigner&&) noexcept;
  RsaSigner& operator=(RsaSigner&&) noexcept;
  ~RsaSigner();

  // RSASSA-PKCS1-v1_5 with SHA-256 (RS256).
  std::optional<std::string> sign_sha256(std::string_view message) const;
  std::size_t modulus_bits() const;

 private:
  struct State;
  explicit RsaSigner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// X25519 (RFC 7748). The public key of a 32-byte secret, and the shared secret of a secret
// and a peer's 32-byte public key; none on other sizes or when the shared secret is all zero.
std::optional<std::string> x25519_public_key(std::string_view secret);
std::optional<std::string> x25519_shared_secret(std::string_view secret,
                                                std::string_view peer_public);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(std::string& bytes);

}  // namespace tidewing
