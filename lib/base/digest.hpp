// Digests, HMAC and the byte codecs (hexadecimal, base64, PEM) every service shares. Byte strings
// are std::string (any bytes); digests return raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tidewing {

std::string sha1_digest(std::string_view data);        // 20 bytes
std::string sha224_digest(std::string_view data);      // 28 bytes
std::string sha256_digest(std::string_view data);      // 32 bytes
std::string sha384_digest(std::string_view data);      // 48 bytes
std::string sha512_digest(std::string_view data);      // 64 bytes
std::string blake2b512_digest(std::string_view data);  // 64 bytes, unkeyed
std::string md5_digest(std::string_view data);         // 16 bytes, our own RFC 1321 code
std::string hmac_sha1(std::string_view key, std::string_view message);
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha512(std::string_view key, std::string_view message);

// One HMAC key set up once for many messages, for loops such as the steps of HKDF. Not shared
// between threads.
enum class HmacHash : std::uint8_t { Sha1, Sha256, Sha512 };
class HmacKey {
 public:
  HmacKey(HmacHash hash, std::string_view key);
  HmacKey(HmacKey&&) noexcept;
  HmacKey& operator=(HmacKey&&) noexcept;
  ~HmacKey();
  std::size_t size() const;  // bytes of one HMAC
  std::string mac(std::string_view message) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// PBKDF2 (RFC 8018) with HMAC over the hash: `length` bytes; empty for a count of 0 or one
// beyond what the library takes (2^31 - 1).
std::string pbkdf2_hmac(HmacHash hash, std::string_view password, std::string_view salt,
                        std::uint32_t iterations, std::size_t length);

std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Strict: trims surrounding whitespace, then requires canonical padding and zero spare bits.
std::optional<std::string> base64_decode(std::string_view text);
// Trims whitespace and trailing "=", then decodes the URL-safe alphabet without padding.
std::optional<std::string> base64_decode_unpadded(std::string_view text);

// (label, decoded body) of the first PEM block.
std::optional<std::pair<std::string, std::string>> pem_body(std::string_view text);

std::string uuid_v4_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace tidewing
