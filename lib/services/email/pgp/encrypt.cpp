/*
 * Turns a key text and a MIME entity into an armored OpenPGP message, and that into a two-part
 * MIME entity. encrypt_pgp_message calls encrypt_pgp_data, where choose_key picks the primary key
 * or a subkey, and ecdh_fields or rsa_fields encrypts a fresh session key to it. The same session
 * key then encrypts the literal data through pgp_cfb_encrypt. Failures travel up as a readable
 * reason in std::unexpected; only the outermost function logs it and replaces it with the general
 * service error. Session data, padding and derived keys sit in strings that are wiped when their
 * function returns.
 */
#include "services/email/pgp/encrypt.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "services/email/pgp/bigint.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"

namespace tidewing::services {

namespace mail_pgp_encrypt {

constexpr std::string_view kMailLog = "tidewing::services::_mail::email";
// Also the reason given when a later step fails, such as the key agreement, the key wrap or the
// cipher, so it does not always point to the parser.
constexpr std::string_view kUnparsable = "PGP Public Key file could not be parsed";
constexpr std::string_view kNoEncryptionKey = "PGP Public Key has no key that may encrypt";

std::string encrypts_with(std::string_view name) {
  return fmt::format(
      "PGP Public Key encrypts with {}; tidewing encrypts to Curve25519 (cv25519) and RSA keys",
      name);
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Writes the low `octets` bytes, highest first, and drops anything above them: 0x1234 in 2 octets
// gives 12 34.
void push_be(std::string& out, std::uint64_t value, int octets) {
  for (int shift = 8 * (octets - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string random_bytes(const Env& env, std::size_t size) {
  std::string out(size, '\0');
  env.fill_random({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

// Key flags decide when present: 0x04 (communications) or 0x08 (storage) is enough. Without flags
// the algorithm octet decides, at index 5 after the version and a 4-byte creation time: RSA (1),
// encrypt-only RSA (2) or ECDH (18). The flags path does not look at the body, so choose_key
// checks its length and algorithm itself.
bool may_encrypt(const PgpKeyEntry& entry) {
  if (entry.flags_known) return entry.flags & 0x0C;
  if (entry.body.size() < 6) return false;
  const int algorithm = byte_at(entry.body, 5);
  return algorithm == 1 || algorithm == 2 || algorithm == 18;
}

}  // namespace mail_pgp_encrypt

std::uint32_t pgp_now_seconds(const Env& env) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  return static_cast<std::uint32_t>(now);
}

namespace mail_pgp_encrypt {

// gpg's rule: a revoked or expired key is not encrypted to, and the reason names the address.
std::string unusable_key(PgpKeyState state, std::string_view address) {
  // Anything other than Revoked reads as expired, so callers must not pass Usable.
  const std::string_view what = state == PgpKeyState::Revoked ? "is revoked" : "has expired";
  if (address.empty()) return fmt::format("PGP Public Key {}; not encrypting to it", what);
  return fmt::format("PGP Public Key of {} {}; not encrypting to it", address, what);
}

// The limits OpenSSL applies to RSA public operations: larger keys would make the bitwise
// exponentiation run for minutes.
constexpr std::size_t kMaxRsaBits = 16384, kMaxSmallExponentRsaBits = 3072, kMaxExponentBits = 64;

// The views own nothing: the key bytes they point into must stay alive for as long as the chosen
// key is in use.
struct ChosenKey {
  std::string_view body;
  int algorithm = 0;
  std::string_view n, e;   // RSA
  std::string_view point;  // ECDH: the 32 bytes after 0x40
  std::uint8_t kdf_hash = 0, kdf_cipher = 0;
};

// Picks the first usable subkey that may encrypt, falls back to the primary key, then splits the
// key material into the fields its algorithm needs. Only algorithms 1, 2 and 18 come back as a
// key; the code after it relies on that.
std::expected<ChosenKey, std::string> choose_key(std::string_view bytes, std::uint32_t now,
                                                 std::string_view address) {
  const auto entries = read_pgp_key_entries(bytes, false, now);
  if (!entries || entries->empty() || entries->front().subkey)
    return std::unexpected(std::string(kUnparsable));
  const PgpKeyEntry& primary = entries->front();
  // An unusable primary key rules out the whole key, even if a subkey is still good, so this comes
  // before the subkey search.
  if (primary.state != PgpKeyState::Usable)
    return std::unexpected(unusable_key(primary.state, address));
  const PgpKeyEntry* chosen = nullptr;
  std::optional<PgpKeyState> skipped;
  for (const auto& entry : *entries) {
    if (!entry.subkey || !may_encrypt(entry)) continue;
    if (entry.state != PgpKeyState::Usable) {
      // Keeps the first revoked or expired state, so that the final error can name that cause
      // instead of claiming there is no encryption key.
      if (!skipped) skipped = entry.state;
      continue;
    }
    chosen = &entry;
    break;
  }
  if (!chosen && may_encrypt(primary)) chosen = &primary;
  if (!chosen && skipped) return std::unexpected(unusable_key(*skipped, address));
  if (!chosen) return std::unexpected(std::string(kNoEncryptionKey));

  ChosenKey key;
  key.body = chosen->body;
  if (key.body.empty()) return std::unexpected(std::string(kUnparsable));
  if (byte_at(key.body, 0) != 4)
    return std::unexpected(encrypts_with(fmt::format("a version {} key", byte_at(key.body, 0))));
  // Version, 4 time bytes and algorithm take up 6 bytes; the key material starts at offset 6.
  if (key.body.size() < 6) return std::unexpected(std::string(kUnparsable));
  key.algorithm = byte_at(key.body, 5);
  std::size_t at = 6;
  if (key.algorithm == 1 || key.algorithm == 2) {
    // Both reads share `at`: the exponent directly follows the modulus, so the order matters and e
    // is read only if n was.
    const auto n = read_pgp_mpi(key.body, at);
    const auto e = n ? read_pgp_mpi(key.body, at) : std::nullopt;
    if (!e) return std::unexpected(std::string(kUnparsable));
    key.n = *n;
    key.e = *e;
    const std::size_t bits = be_bit_length(key.n), e_bits = be_bit_length(key.e);
    // Above 3072 bits the exponent may have at most 64 bits: RSA-4096 with the 17-bit exponent
    // 65537 passes, with a 65-bit one it is refused. Above 16384 bits no exponent helps.
    if (bits > kMaxRsaBits || (bits > kMaxSmallExponentRsaBits && e_bits > kMaxExponentBits))
      return std::unexpected(
          encrypts_with(fmt::format("RSA-{} with a {}-bit exponent", bits, e_bits)));
    return key;
  }
  if (key.algorithm == 18) {
    // The curve is stored as a length byte followed by its OID. The first test also keeps substr
    // from starting past the end of the body.
    if (at >= key.body.size() || byte_at(key.body, at) != kCurve25519Oid.size() ||
        key.body.substr(at + 1, kCurve25519Oid.size()) != kCurve25519Oid)
      return std::unexpected(encrypts_with("ECDH on a curve other than Curve25519"));
    at += 1 + kCurve25519Oid.size();
    const auto point = read_pgp_mpi(key.body, at);
    // 33 bytes are the 0x40 prefix, which marks a native Curve25519 point, and the 32-byte point
    // itself.
    if (!point || point->size() != 33 || byte_at(*point, 0) != 0x40)
      return std::unexpected(std::string(kUnparsable));
    key.point = point->substr(1);
    // The KDF parameters are four bytes: the length 3, a reserved 1, the hash and the cipher.
    if (at + 4 > key.body.size() || byte_at(key.body, at) != 3 || byte_at(key.body, at + 1) != 1)
      return std::unexpected(std::string(kUnparsable));
    key.kdf_hash = byte_at(key.body, at + 2);
    key.kdf_cipher = byte_at(key.body, at + 3);
    return key;
  }
  return std::unexpected(encrypts_with(pgp_algorithm_name(key.algorithm)));
}

// Wipes the listed strings on every way out of the scope. Declare it after them: locals are
// destroyed in reverse order, so the pointers are still valid when it runs.
struct Wiper {
  std::vector<std::string*> items;
  ~Wiper() {
    for (std::string* item : items) wipe_bytes(*item);
  }
};

std::expected<std::string, std::string> ecdh_fields(const ChosenKey& key,
                                                    std::string_view fingerprint,
                                                    std::string_view session_data, const Env& env) {
  std::string kek_size_error(kUnparsable);
  std::size_t kek_size = 0;
  // Ciphers 7, 8 and 9 are AES-128, AES-192 and AES-256; hashes 8, 9 and 10 are SHA-256, SHA-384
  // and SHA-512. Any other pair is refused before random bytes are drawn.
  if (key.kdf_cipher == 7) kek_size = 16;
  if (key.kdf_cipher == 8) kek_size = 24;
  if (key.kdf_cipher == 9) kek_size = 32;
  if (kek_size == 0 || key.kdf_hash < 8 || key.kdf_hash > 10)
    return std::unexpected(std::move(kek_size_error));

  // A new key pair for each message. The private half is wiped once the shared secret and the
  // public half are derived, and only the public half is sent.
  std::string ephemeral = random_bytes(env, 32);
  std::optional<std::string> shared = x25519_shared_secret(ephemeral, key.point);
  const auto ephemeral_public = x25519_public_key(ephemeral);
  wipe_bytes(ephemeral);
  if (!shared || !ephemeral_public) return std::unexpected(std::string(kUnparsable));

  // The recipient rebuilds these bytes to derive the same key, so content and order are fixed:
  // curve OID with its length, algorithm 18, the KDF parameters, the 20-byte sender string with
  // its four trailing spaces, and the fingerprint of the chosen key.
  std::string parameters;
  parameters.push_back(static_cast<char>(kCurve25519Oid.size()));
  parameters += kCurve25519Oid;
  parameters += std::string_view("\x12\x03\x01", 3);
  parameters.push_back(static_cast<char>(key.kdf_hash));
  parameters.push_back(static_cast<char>(key.kdf_cipher));
  parameters += "Anonymous Sender    ";
  parameters += fingerprint;

  // The 4-byte counter stays at 1, since one digest gives enough key. The explicit length is
  // needed because the literal starts with a zero byte and would otherwise be read as empty.
  std::string kdf_input = std::string("\x00\x00\x00\x01", 4) + *shared + parameters;
  std::string kek = key.kdf_hash == 8   ? sha256_digest(kdf_input)
                    : key.kdf_hash == 9 ? sha384_digest(kdf_input)
                                        : sha512_digest(kdf_input);
  // Only ever shortens: the smallest digest has 32 bytes and the largest key needs 32.
  kek.resize(kek_size);
  std::string padded(session_data);
  // Each padding byte holds the padding length. The 35 bytes of session data get 8 - 3 = 5 bytes
  // of value 5, making the 40 that aes_key_wrap accepts as a multiple of 8.
  const std::size_t pad = 8 - padded.size() % 8;
  padded.append(pad, static_cast<char>(pad));
  auto wrapped = aes_key_wrap(kek, padded);
  Wiper wipe{{&*shared, &kdf_input, &kek, &padded}};
  if (!wrapped) return std::unexpected(std::string(kUnparsable));

  std::string fields;
  write_pgp_mpi(fields, "\x40" + *ephemeral_public);
  // One octet is enough for the length: 40 padded bytes wrap to 48.
  fields.push_back(static_cast<char>(wrapped->size()));
  fields += *wrapped;
  return fields;
}

// Builds the PKCS #1 v1.5 block 00 02, padding, 00, session data, as long as the modulus, and
// raises it to the public exponent.
std::expected<std::string, std::string> rsa_fields(const ChosenKey& key,
                                                   std::string_view session_data, const Env& env) {
  std::string_view n = key.n;
  const std::size_t k = n.size();
  // 38 is the 3 fixed bytes plus 35 of session data, and 8 is the least padding allowed. A
  // 256-byte modulus gets 218 padding bytes. Without this check k - 38 could wrap around.
  if (k < 38 + 8) return std::unexpected(std::string(kUnparsable));
  std::string block("\x00\x02", 2);
  std::string padding = random_bytes(env, k - 38);
  for (char& c : padding) {
    // The first zero after the 02 ends the padding for the recipient, so zero bytes are redrawn
    // until they are nonzero.
    while (c == '\0') {
      std::uint8_t fresh = 0;
      env.fill_random({&fresh, 1});
      c = static_cast<char>(fresh);
    }
  }
  block += padding;
  block.push_back('\0');
  block.append(session_data);
  auto result = be_mod_pow(block, key.e, n);
  Wiper wipe{{&padding, &block}};
  if (!result) return std::unexpected(std::string(kUnparsable));
  std::string fields;
  write_pgp_mpi(fields, *result);
  return fields;
}

}  // namespace mail_pgp_encrypt

// The result is 8 bytes longer than the data, because the check value `a` goes in front. Each of
// the six passes runs over all blocks and chains `a` from one block to the next, so the loop order
// is part of the format.
std::optional<std::string> aes_key_wrap(std::string_view kek, std::string_view data) {
  if (data.size() % 8 != 0 || data.size() < 16) return std::nullopt;
  auto aes = AesBlockEncryptor::make(kek);
  if (!aes) return std::nullopt;
  const std::size_t blocks = data.size() / 8;
  std::array<std::uint8_t, 8> a;
  a.fill(0xA6);
  std::string r(data);
  std::array<std::uint8_t, 16> buffer{};
  for (std::uint64_t j = 0; j < 6; ++j) {
    for (std::size_t i = 0; i < blocks; ++i) {
      std::memcpy(buffer.data(), a.data(), 8);
      std::memcpy(buffer.data() + 8, r.data() + 8 * i, 8);
      if (!aes->encrypt_block(buffer, buffer)) return std::nullopt;
      // The step number runs on across the passes: with 5 blocks it goes from 1 to 30. It is mixed
      // into `a` with its highest byte first.
      const std::uint64_t t = blocks * j + i + 1;
      for (int b = 0; b < 8; ++b)
        a[static_cast<std::size_t>(b)] =
            buffer[static_cast<std::size_t>(b)] ^ static_cast<std::uint8_t>(t >> (8 * (7 - b)));
      std::memcpy(r.data() + 8 * i, buffer.data() + 8, 8);
    }
  }
  std::string out(reinterpret_cast<const char*>(a.data()), 8);
  out += r;
  std::memset(buffer.data(), 0, buffer.size());
  wipe_bytes(r);
  return out;
}

std::optional<std::string> pgp_cfb_encrypt(std::string_view key, std::string_view plaintext) {
  auto aes = AesBlockEncryptor::make(key);
  if (!aes) return std::nullopt;
  std::string out(plaintext.size(), '\0');
  std::array<std::uint8_t, 16> reg{};
  for (std::size_t at = 0; at < plaintext.size(); at += 16) {
    // Encrypting the register gives the key stream; XORing in the plaintext turns it into the
    // ciphertext, which is the next register. A short last block uses only the bytes it needs, so
    // the output is as long as the input.
    if (!aes->encrypt_block(reg, reg)) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(16, plaintext.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      reg[i] ^= static_cast<std::uint8_t>(plaintext[at + i]);
      out[at + i] = static_cast<char>(reg[i]);
    }
  }
  return out;
}

std::expected<std::string, std::string> encrypt_pgp_data(std::string_view key_text,
                                                         std::string_view data, const Env& env,
                                                         std::string_view address) {
  // Held in a local for the whole function, because the chosen key is made of views.
  const std::string bytes = pgp_key_bytes(key_text);
  const auto key = mail_pgp_encrypt::choose_key(bytes, pgp_now_seconds(env), address);
  if (!key) return std::unexpected(key.error());
  const std::string fingerprint = pgp_fingerprint(key->body);

  std::string session_key = mail_pgp_encrypt::random_bytes(env, 32);
  std::string session_data;
  // The session data is the cipher number, the 32 key bytes and the sum of those bytes modulo
  // 65536, 1 + 32 + 2 = 35 bytes. rsa_fields counts on exactly this length.
  session_data.push_back(9);  // AES-256
  session_data += session_key;
  unsigned sum = 0;
  for (char c : session_key) sum += static_cast<std::uint8_t>(c);
  mail_pgp_encrypt::push_be(session_data, sum & 0xFFFF, 2);
  mail_pgp_encrypt::Wiper wipe{{&session_key, &session_data}};

  auto fields = key->algorithm == 18
                    ? mail_pgp_encrypt::ecdh_fields(*key, fingerprint, session_data, env)
                    : mail_pgp_encrypt::rsa_fields(*key, session_data, env);
  if (!fields) return std::unexpected(fields.error());
  std::string session_packet;
  session_packet.push_back(3);
  // The last 8 of the 20 fingerprint bytes are the key ID, by which the recipient finds the
  // matching key.
  session_packet += fingerprint.substr(12);
  // Algorithm 2 is written as 1 too, since both use the same RSA encryption.
  session_packet.push_back(key->algorithm == 18 ? 18 : 1);
  session_packet += *fields;

  const std::uint32_t now = pgp_now_seconds(env);
  std::string literal;
  literal.reserve(data.size() + 6);
  // Binary data with an empty file name, followed by the date: the 6 bytes reserved beyond the
  // data.
  literal.push_back('b');
  literal.push_back('\0');
  mail_pgp_encrypt::push_be(literal, now, 4);
  literal.append(data);

  std::string plaintext = mail_pgp_encrypt::random_bytes(env, 16);
  plaintext.reserve(18 + data.size() + 32);
  // Repeats the last two of the 16 random bytes, giving the 18-byte prefix OpenPGP expects; a
  // recipient can spot a wrong session key by comparing them.
  plaintext.append(plaintext, 14, 2);
  plaintext += write_pgp_packet(pgp_tag::kLiteral, literal);
  // Header of the modification detection packet: tag 19 and length 20. It must be appended before
  // hashing, because the SHA-1 covers the prefix, the literal packet and these two bytes.
  plaintext += "\xD3\x14";
  plaintext += sha1_digest(plaintext);
  wipe_bytes(literal);
  auto ciphertext = pgp_cfb_encrypt(session_key, plaintext);
  wipe_bytes(plaintext);
  if (!ciphertext) return std::unexpected(std::string(mail_pgp_encrypt::kUnparsable));
  // The version byte of the integrity-protected packet stays outside the ciphertext.
  std::string encrypted("\x01", 1);
  encrypted += *ciphertext;
  // The session-key packet goes first, so a recipient has the key before reaching the data.
  return armor_pgp_block("MESSAGE", write_pgp_packet(pgp_tag::kSessionKey, session_packet) +
                                        write_pgp_packet(pgp_tag::kEncryptedData, encrypted));
}

Result<MimePart> encrypt_pgp_message(std::string_view key_text, std::string_view data,
                                     const SendContext& context, std::string_view address) {
  auto armored = encrypt_pgp_data(key_text, data, *context.env, address);
  if (!armored) {
    log::warn(mail_pgp_encrypt::kMailLog, "{}", armored.error());
    warning_push(armored.error());
    return std::unexpected(NotifyError::service(std::string(kPgpEncryptError)));
  }
  // PGP/MIME fixes two parts in this order: the control part holding the version, then the armored
  // message as an octet stream.
  MimePart::Multi multi{"encrypted", "; protocol=\"application/pgp-encrypted\"", {}};
  multi.parts.push_back(
      MimePart{MimePart::Text{{{"Content-Type", "application/pgp-encrypted; charset=\"us-ascii\""},
                               {"Content-Transfer-Encoding", "7bit"}},
                              "Version: 1",
                              false}});
  multi.parts.push_back(MimePart{
      MimePart::Text{{{"Content-Type", "application/octet-stream"}}, std::move(*armored), false}});
  return MimePart{std::move(multi)};
}

}  // namespace tidewing::services
