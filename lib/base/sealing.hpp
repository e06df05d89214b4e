// The NaCl-family primitives services seal and open fields with: Argon2id password
// stretching, XChaCha20-Poly1305 (IETF) and the NaCl box. Byte strings are std::string; a
// failure is "none". The libraries stay behind this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewing {

struct Argon2idParams {
  std::uint32_t passes = 3;
  std::uint32_t memory_kib = 65536;
  std::uint32_t lanes = 1;
  std::size_t length = 64;
};
// Argon2id version 0x13 over the password and salt, with optional secret and associated data.
std::optional<std::string> argon2id(std::string_view password, std::string_view salt,
                                    const Argon2idParams& params, std::string_view secret = {},
                                    std::string_view associated_data = {});

// XChaCha20-Poly1305 (IETF) with a 32-byte key and a 24-byte nonce: ciphertext then the 16-byte
// tag.
std::optional<std::string> xchacha20poly1305_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plaintext,
                                                  std::string_view associated_data = {});
std::optional<std::string> xchacha20poly1305_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed,
                                                  std::string_view associated_data = {});

// nonce | ciphertext | tag in one buffer, empty associated data.
std::optional<std::string> xchacha20poly1305_seal_after_nonce(std::string_view key,
                                                              std::string_view nonce,
                                                              std::string_view plaintext);

// The NaCl box (X25519, HSalsa20, XSalsa20, Poly1305) opened with a detached tag; none when
// the tag does not verify or a key or the nonce has the wrong length.
std::optional<std::string> nacl_box_open_detached(std::string_view ciphertext, std::string_view tag,
                                                  std::string_view nonce,
                                                  std::string_view sender_public,
                                                  std::string_view receiver_secret);

}  // namespace tidewing
