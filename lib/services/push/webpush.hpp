// Web Push cryptography: VAPID signing keys read from SEC1 or PKCS#8 PEM files or generated
// and written as PEM, browser P-256 keys expanded and checked, the ES256 VAPID token and the
// aes128gcm encryption of one push message (RFC 8291 over RFC 8188).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/p256.hpp"
#include "http/platform.hpp"

namespace tidewing {
struct SendContext;
}

namespace tidewing::services {

inline constexpr std::string_view kPemSec1Label = "EC PRIVATE KEY";
inline constexpr std::string_view kPemPkcs8Label = "PRIVATE KEY";
inline constexpr std::string_view kPemPublicLabel = "PUBLIC KEY";
// The SubjectPublicKeyInfo of a P-256 key up to its 65-byte point.
inline constexpr std::string_view kP256SpkiPrefix{
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00",
    26};

// The private scalar (32 bytes, left-padded) and the public point of an EC private key.
struct EcKeyParts {
  std::string scalar;
  std::string point;
};
// Walks a SEC1 ECPrivateKey, or a PKCS#8 PrivateKeyInfo holding one, on P-256.
std::optional<EcKeyParts> read_sec1_private_key(std::string_view der);
std::optional<EcKeyParts> read_pkcs8_private_key(std::string_view der);
// PEM text (UTF-8, at most 8000 bytes) with the SEC1 or PKCS#8 label to the key pair.
std::optional<P256KeyPair> vapid_key_from_pem(std::string_view text);
// The key named by `value` (a preloaded file or a fetched body), or none.
std::optional<P256KeyPair> load_vapid_private_key(const SendContext& context,
                                                  std::string_view value);

struct GeneratedVapidKey {
  P256KeyPair pair;
  std::string pkcs8;
};
std::optional<GeneratedVapidKey> generate_vapid_keypair();
// RFC 7468 text: begin line, base64 body in lines of 64 characters, end line.
std::string pem_text(std::string_view label, std::string_view der);
// Writing `name` in `dir` as PEM, readable by the owner only.
FileOp vapid_pem_file(const std::string& dir, std::string_view name, std::string_view label,
                      std::string_view der);
std::string vapid_public_key_text(const P256KeyPair& pair);

// 33-byte compressed points (first byte 2 or 3) expanded to 65 bytes; other input unchanged;
// none for an X of p or above or without a square root.
std::optional<std::string> decompress_p256_point(std::string_view bytes);
bool is_valid_p256_public_key(std::string_view bytes);

std::optional<std::string> vapid_token(const P256KeyPair& pair, std::string_view audience,
                                       std::string_view subscriber, std::int64_t expiry);
// RFC 5869 with HMAC-SHA-256; `length` at most 255 * 32.
std::string vapid_hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                       std::size_t length);

// The aes128gcm body for one subscription, with a fresh ephemeral key and salt.
std::optional<std::string> encrypt_webpush_payload(std::string_view payload,
                                                   std::string_view p256dh, std::string_view auth,
                                                   const Env& env);
// The same with the ephemeral key pair and the 16-byte salt given.
std::optional<std::string> encrypt_webpush_payload_with(std::string_view payload,
                                                        std::string_view p256dh,
                                                        std::string_view auth,
                                                        const P256KeyPair& ephemeral,
                                                        std::string_view salt);

}  // namespace tidewing::services
