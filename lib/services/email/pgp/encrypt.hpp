// OpenPGP encryption of a MIME entity to one public key: the key chosen from the key text, a
// fresh AES-256 session key encrypted to it (Curve25519 ECDH or RSA), the data in an
// integrity-protected packet, armored and wrapped as a multipart/encrypted entity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/plan.hpp"
#include "services/common/mime.hpp"

namespace tidewing::services {

inline constexpr std::string_view kPgpEncryptError =
    "Unable to encrypt email via PGP; supply a public key via pgppub= or place one in the cache "
    "directory";

// The multipart/encrypted entity, or the service error above (the reason logged and added to
// the warnings). A revoked or expired key is refused with a reason naming `address`.
Result<MimePart> encrypt_pgp_message(std::string_view key_text, std::string_view data,
                                     const SendContext& context, std::string_view address = {});

// The armored OpenPGP message (session-key packet and integrity-protected data), or the reason
// the key cannot be used.
std::expected<std::string, std::string> encrypt_pgp_data(std::string_view key_text,
                                                         std::string_view data, const Env& env,
                                                         std::string_view address = {});

// The environment's current time in whole seconds, as OpenPGP writes it (4 octets; the value
// wraps where it does not fit).
std::uint32_t pgp_now_seconds(const Env& env);

// AES key wrap (RFC 3394) of `data` (a multiple of 8 bytes, at least 16) under a 16-, 24- or
// 32-byte key.
std::optional<std::string> aes_key_wrap(std::string_view kek, std::string_view data);
// OpenPGP CFB without resynchronisation, from a zero register.
std::optional<std::string> pgp_cfb_encrypt(std::string_view key, std::string_view plaintext);

}  // namespace tidewing::services
