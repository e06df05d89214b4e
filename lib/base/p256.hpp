// ECDSA and ECDH on the P-256 curve for services that sign tokens or agree on keys. Public
// keys are the 65-byte uncompressed points (0x04, X, Y); scalars are 32 big-endian bytes. The
// cryptographic library stays behind this header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

class P256KeyPair {
 public:
  // A fresh key pair from the library's secure random source.
  static std::optional<P256KeyPair> generate();
  // The pair of a private scalar (32 bytes) and its public point; none when the point is not
  // on the curve or does not belong to the scalar.
  static std::optional<P256KeyPair> from_parts(std::string_view scalar, std::string_view point);

  P256KeyPair(P256KeyPair&&) noexcept;
  P256KeyPair& operator=(P256KeyPair&&) noexcept;
  ~P256KeyPair();

  const std::string& public_key() const;  // 65 bytes
  // The PKCS#8 PrivateKeyInfo DER of the pair (with its public key).
  std::optional<std::string> pkcs8_der() const;
  // ES256: ECDSA over SHA-256 of `message` with a random nonce, as the 64-byte r | s.
  std::optional<std::string> sign_es256(std::string_view message) const;
  // The 32-byte ECDH shared secret with a peer's public point; none for a point off the curve.
  std::optional<std::string> agree(std::string_view peer_point) const;

 private:
  struct State;
  explicit P256KeyPair(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ECDSA-Sig-Value DER (SEQUENCE of two INTEGERs) to the fixed 64-byte r | s; none when the
// text is not such a signature or a value does not fit 32 bytes.
std::optional<std::string> ecdsa_der_to_raw(std::string_view der);

}  // namespace tidewing
