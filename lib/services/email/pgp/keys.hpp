// The OpenPGP keys of the e-mail service: where the sender's private key and the recipients'
// public keys are looked for (settings, the storage folder, the Web Key Directory and its
// cache), the key pair generated for a sender that has none, the signing key read from a
// private key, and the Autocrypt header made from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plan.hpp"
#include "services/email/email.hpp"
#include "services/email/pgp/sign.hpp"

namespace tidewing::services {

inline constexpr std::uint64_t kPgpPublicKeyLimit = 8000;
inline constexpr std::uint64_t kPgpPrivateKeyLimit = 32000;
inline constexpr std::size_t kWkdBodyLimit = 65536;
inline constexpr std::int64_t kWkdCacheSeconds = 86400;

// The packets of a key text: the text itself when it reads whole as binary packets, else the
// data of its armor, else the text itself.
std::string pgp_key_bytes(std::string_view key_text);

// The storage folder of the send context's store, if it has one.
std::optional<std::string> pgp_storage_folder(const SendContext& context);
// A file name made from an address, or none when the text would leave the folder ("/", NUL).
std::optional<std::string> pgp_address_file_name(std::string_view text, std::string_view suffix);

std::vector<std::string> public_key_candidates(const Email& email, const SendContext& context,
                                               std::string_view address);
std::vector<std::string> private_key_candidates(const Email& email, const SendContext& context);
std::optional<std::string> find_public_key_text(const Email& email, const SendContext& context,
                                                std::string_view address);
std::optional<std::string> find_private_key_text(const Email& email, const SendContext& context);
// Why a `pgpprv` (`private_key`) or `pgppub` value is not fetched: an http:// URL. Keys are
// read from files or fetched over https:// only.
std::optional<std::string> pgp_key_url_refused(std::string_view value, bool private_key);
// Files, then (with `use_wkd`) the cache, then this send's Web Key Directory fetches, which
// fill the cache.
std::optional<std::string> recipient_public_key(const Email& email, const SendContext& context,
                                                std::string_view address);

std::string wkd_cache_key(std::string_view address);
// 5 bits at a time from the top, alphabet "ybndrfg8ejkmcpqxot1uwisza345h769".
std::string z_base32(std::string_view bytes);
// (advanced, direct) Web Key Directory URLs of an address.
std::optional<std::pair<std::string, std::string>> wkd_urls(std::string_view address);

// An Ed25519 primary key with a Curve25519 encryption subkey for the sender, armored.
std::optional<GeneratedKeys> generate_pgp_key(const Email& email, const SendContext& context);

// The signing key of an unprotected version 4 secret key (RSA 2048 to 8192 bits, Ed25519), or
// the reason it cannot sign.
std::expected<PgpSigner, std::string> read_pgp_signer(std::string_view key_text);

// The public key packets of a key text (secret packets cut to their public fields); none when
// a packet cannot be read.
std::optional<std::string> pgp_public_key_packets(std::string_view key_text);
// "addr=...; prefer-encrypt=mutual; keydata=..." or none when the key does not suit.
std::optional<std::string> autocrypt_header_value(std::string_view key_text,
                                                  std::string_view address);

// PKCS #1 RSAPrivateKey DER of OpenPGP's n, e, d, p, q, u (q is the first prime).
std::string rsa_private_key_der(std::string_view n, std::string_view e, std::string_view d,
                                std::string_view p, std::string_view q, std::string_view u);
std::string der_length(std::size_t length);

}  // namespace tidewing::services
