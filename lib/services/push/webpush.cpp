/*
 * Supplies the cryptography for Web Push: reading and writing P-256 keys, signing VAPID tokens and
 * encrypting payloads. A PEM text passes through vapid_key_from_pem to one of two DER readers and
 * ends as a P256KeyPair, which vapid_token uses for signing. Subscriber keys go through
 * decompress_p256_point and is_valid_p256_public_key before use; the small field arithmetic at the
 * top exists for that expansion. encrypt_webpush_payload draws a fresh key and salt and hands over
 * to encrypt_webpush_payload_with, which derives the keys and lays out the message body.
 */
#include "services/push/webpush.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/der.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "core/value_source.hpp"

namespace tidewing::services {

namespace common_webpush {

constexpr std::string_view kOidEcPublicKey{"\x2a\x86\x48\xce\x3d\x02\x01", 7};
constexpr std::string_view kOidPrime256v1{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8};
constexpr std::size_t kKeyFileLimit = 8000;

// ---- P-256 field arithmetic: four 64-bit limbs, least significant first. ----
using Fe = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0x0000000000000000ull,
                   0xFFFFFFFF00000001ull};
constexpr Fe kB = {0x3BCE3C3E27D2604Bull, 0x651D06B0CC53B0F6ull, 0xB3EBBD55769886BCull,
                   0x5AC635D8AA3A93E7ull};
constexpr Fe kSqrtExponent = {0x0000000000000000ull, 0x0000000040000000ull, 0x4000000000000000ull,
                              0x3FFFFFFFC0000000ull};  // (p + 1) / 4

// The highest limb that differs decides. Equal values give false, which is why add_mod also
// reduces a sum of exactly p, to zero.
bool less_than(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// a - b over 256 bits; the borrow out.
std::uint64_t sub_raw(Fe& out, const Fe& a, const Fe& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // A negative difference wraps in 128 bits and sets the whole upper half, so its lowest bit is
    // the borrow. For 0 - 1 the limb becomes all ones and the borrow 1.
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// Both inputs must be below p. The sum is then below 2p, so one subtraction is enough. If the
// addition overflowed 256 bits, the lost carry and the borrow of sub_raw cancel out.
Fe add_mod(const Fe& a, const Fe& b) {
  Fe sum{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    sum[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  if (carry || !less_than(sum, kP)) sub_raw(sum, sum, kP);
  return sum;
}

// A borrow means that a was smaller than b, so p is added back and the final carry is dropped
// against that borrow. 3 - 5 thus gives p - 2. Both inputs must be below p.
Fe sub_mod(const Fe& a, const Fe& b) {
  Fe out{};
  if (sub_raw(out, a, b)) {
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 s = static_cast<u128>(out[i]) + kP[i] + carry;
      out[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  return out;
}

bool bit(const Fe& a, int n) { return (a[n / 64] >> (n % 64)) & 1; }

// Double-and-add over the bits of `b`, from bit 255 down.
Fe mul_mod(const Fe& a, const Fe& b) {
  // Requires a below p, so that each add_mod gets reduced input. For b = 5, binary 101, the
  // accumulator runs through a, 2a and 4a + a = 5a.
  Fe acc{};
  for (int n = 255; n >= 0; --n) {
    acc = add_mod(acc, acc);
    if (bit(b, n)) acc = add_mod(acc, a);
  }
  return acc;
}

// Square-and-multiply over the bits of `e`, from bit 255 down.
Fe pow_mod(const Fe& a, const Fe& e) {
  Fe acc = {1, 0, 0, 0};
  for (int n = 255; n >= 0; --n) {
    acc = mul_mod(acc, acc);
    if (bit(e, n)) acc = mul_mod(acc, a);
  }
  return acc;
}

// Expects at least 32 bytes and puts the first eight into the top limb. The value is not reduced,
// so the caller has to check that it is below p.
Fe from_be(std::string_view bytes32) {
  Fe out{};
  for (int i = 0; i < 32; ++i)
    out[3 - i / 8] = (out[3 - i / 8] << 8) | static_cast<unsigned char>(bytes32[i]);
  return out;
}

std::string to_be(const Fe& value) {
  std::string out(32, '\0');
  // Reverses from_be: byte 0 is the top byte of limb 3, shifted by 56, and byte 31 is the low byte
  // of limb 0.
  for (int i = 0; i < 32; ++i)
    out[i] = static_cast<char>((value[3 - i / 8] >> (8 * (7 - i % 8))) & 0xff);
  return out;
}

}  // namespace common_webpush

// Reads the SEC1 form of an EC private key: version 1, the scalar, then tagged optional parts in a
// loop. The public point is optional in the format but required here, because the key pair is
// built from scalar and point together.
std::optional<EcKeyParts> read_sec1_private_key(std::string_view der) {
  std::string_view body;
  if (!der_expect(der, 0x30, body)) return std::nullopt;
  std::string_view version, scalar;
  if (!der_expect(body, 0x02, version) || version != std::string_view("\x01", 1))
    return std::nullopt;
  if (!der_expect(body, 0x04, scalar) || scalar.size() > 32) return std::nullopt;
  std::optional<std::string> point;
  while (!body.empty()) {
    unsigned char tag = 0;
    std::string_view content;
    if (!der_next(body, tag, content)) return std::nullopt;
    // The curve may be left out, but if it is named it has to be P-256 with nothing after it.
    if (tag == 0xA0) {
      std::string_view oid;
      if (!der_expect(content, 0x06, oid) || oid != common_webpush::kOidPrime256v1 ||
          !content.empty())
        return std::nullopt;
    } else if (tag == 0xA1) {
      std::string_view bits;
      // The first content byte of a DER bit string counts unused bits. It must be 0 here, and the
      // point starts after it.
      if (!der_expect(content, 0x03, bits) || bits.empty() || bits[0] != '\0') return std::nullopt;
      point = std::string(bits.substr(1));
    }
  }
  if (!point) return std::nullopt;
  EcKeyParts parts;
  // Restores leading zeros that a writer has dropped: a 31-byte scalar gets one zero byte in
  // front. The size check above keeps the subtraction from wrapping.
  parts.scalar = std::string(32 - scalar.size(), '\0') + std::string(scalar);
  parts.point = std::move(*point);
  return parts;
}

// Unwraps a PKCS#8 container: version 0, the EC algorithm identifier, then an octet string holding
// the SEC1 structure. Both PEM kinds therefore end in the same reader, and the public point is
// required here too.
std::optional<EcKeyParts> read_pkcs8_private_key(std::string_view der) {
  std::string_view body;
  if (!der_expect(der, 0x30, body)) return std::nullopt;
  std::string_view version, algorithm, key;
  if (!der_expect(body, 0x02, version) || version != std::string_view("\x00", 1))
    return std::nullopt;
  if (!der_expect(body, 0x30, algorithm)) return std::nullopt;
  std::string_view oid;
  if (!der_expect(algorithm, 0x06, oid) || oid != common_webpush::kOidEcPublicKey)
    return std::nullopt;
  if (!algorithm.empty()) {
    unsigned char tag = 0;
    std::string_view parameters;
    if (!der_next(algorithm, tag, parameters)) return std::nullopt;
    if (tag == 0x06 && parameters != common_webpush::kOidPrime256v1) return std::nullopt;
  }
  if (!der_expect(body, 0x04, key)) return std::nullopt;
  return read_sec1_private_key(key);
}

std::optional<P256KeyPair> vapid_key_from_pem(std::string_view text) {
  if (text.size() > common_webpush::kKeyFileLimit || !utf8::is_valid(text)) return std::nullopt;
  const auto pem = pem_body(text);
  if (!pem) return std::nullopt;
  // Stays empty when the label is neither of the two known ones, so another kind of PEM block is
  // refused and not guessed at.
  std::optional<EcKeyParts> parts;
  if (pem->first == kPemSec1Label) parts = read_sec1_private_key(pem->second);
  if (pem->first == kPemPkcs8Label) parts = read_pkcs8_private_key(pem->second);
  if (!parts) return std::nullopt;
  return P256KeyPair::from_parts(parts->scalar, parts->point);
}

std::optional<P256KeyPair> load_vapid_private_key(const SendContext& context,
                                                  std::string_view value) {
  const auto text = value_or_file(context, value, common_webpush::kKeyFileLimit);
  if (!text) return std::nullopt;
  return vapid_key_from_pem(*text);
}

std::optional<GeneratedVapidKey> generate_vapid_keypair() {
  auto pair = P256KeyPair::generate();
  if (!pair) return std::nullopt;
  auto pkcs8 = pair->pkcs8_der();
  if (!pkcs8) return std::nullopt;
  return GeneratedVapidKey{std::move(*pair), std::move(*pkcs8)};
}

// Wraps the base64 text at 64 characters, the customary PEM line length. A body of 100 characters
// gives lines of 64 and 36, and every line ends in a newline.
std::string pem_text(std::string_view label, std::string_view der) {
  const std::string body = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

FileOp vapid_pem_file(const std::string& dir, std::string_view name, std::string_view label,
                      std::string_view der) {
  return fileop::Write{fmt::format("{}/{}", dir, name), pem_text(label, der), true};
}

std::string vapid_public_key_text(const P256KeyPair& pair) {
  return base64url_encode(pair.public_key());
}

// Expands a compressed point, 33 bytes starting with 2 or 3, to the uncompressed form. Anything
// else is returned as it came and unchecked, so callers still need is_valid_p256_public_key.
std::optional<std::string> decompress_p256_point(std::string_view bytes) {
  if (bytes.size() != 33 || (bytes[0] != 2 && bytes[0] != 3)) return std::string(bytes);
  const common_webpush::Fe x = common_webpush::from_be(bytes.substr(1));
  if (!common_webpush::less_than(x, common_webpush::kP)) return std::nullopt;
  const common_webpush::Fe x3 = common_webpush::mul_mod(common_webpush::mul_mod(x, x), x);
  const common_webpush::Fe three_x = common_webpush::add_mod(common_webpush::add_mod(x, x), x);
  // The right side of the curve equation, y^2 = x^3 - 3x + b, modulo p.
  const common_webpush::Fe rhs =
      common_webpush::add_mod(common_webpush::sub_mod(x3, three_x), common_webpush::kB);
  // For this p, which is 3 modulo 4, raising to (p + 1) / 4 gives a square root if one exists.
  // Squaring the result again shows whether it did; if not, no curve point has this x.
  common_webpush::Fe y = common_webpush::pow_mod(rhs, common_webpush::kSqrtExponent);
  if (common_webpush::mul_mod(y, y) != rhs) return std::nullopt;
  // Both y and p - y are roots, and as p is odd they differ in parity. Prefix 2 asks for the even
  // one and 3 for the odd one.
  if ((y[0] & 1) != static_cast<std::uint64_t>(bytes[0] & 1))
    y = common_webpush::sub_mod(common_webpush::Fe{}, y);
  std::string out = "\x04";
  out.append(bytes.substr(1));
  out += common_webpush::to_be(y);
  return out;
}

// Lets key agreement with a throwaway key judge the point. A failure to generate that key also
// yields false, so false does not always mean that the point is bad.
bool is_valid_p256_public_key(std::string_view bytes) {
  const auto fresh = P256KeyPair::generate();
  return fresh && fresh->agree(bytes).has_value();
}

// Builds header.claims.signature, each part in base64url. The signature covers the first two parts
// with the dot between them exactly as sent, so input must not change between signing and
// appending.
std::optional<std::string> vapid_token(const P256KeyPair& pair, std::string_view audience,
                                       std::string_view subscriber, std::int64_t expiry) {
  const nlohmann::json header = {{"alg", "ES256"}, {"typ", "JWT"}};
  const nlohmann::json claims = {
      {"aud", audience}, {"exp", expiry}, {"sub", fmt::format("mailto:{}", subscriber)}};
  std::string input = base64url_encode(header.dump());
  input += '.';
  input += base64url_encode(claims.dump());
  const auto signature = pair.sign_es256(input);
  if (!signature) return std::nullopt;
  input += '.';
  input += base64url_encode(*signature);
  return input;
}

// HKDF with SHA-256: the first HMAC condenses the key material into prk, and the loop stretches it
// in 32-byte blocks, each fed with the one before. Asking for 12 bytes computes one block and cuts
// it.
std::string vapid_hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                       std::size_t length) {
  // An empty salt stands for 32 zero bytes, the hash length, as HKDF defines it.
  const std::string prk =
      hmac_sha256(salt.empty() ? std::string(32, '\0') : std::string(salt), ikm);
  std::string out, block;
  // The counter has to fit one byte, which caps the output at 255 * 32 = 8160 bytes; a longer
  // request returns that many.
  for (unsigned counter = 1; out.size() < length && counter <= 255; ++counter) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(counter));
    block = hmac_sha256(prk, input);
    out += block;
  }
  out.resize(std::min(out.size(), length));
  return out;
}

// Each message needs its own key pair and salt. The AES key and nonce are derived from them, and
// AES-GCM must not use the same pair of these for two messages.
std::optional<std::string> encrypt_webpush_payload(std::string_view payload,
                                                   std::string_view p256dh, std::string_view auth,
                                                   const Env& env) {
  const auto ephemeral = P256KeyPair::generate();
  if (!ephemeral) return std::nullopt;
  std::array<std::uint8_t, 16> salt{};
  env.fill_random(salt);
  return encrypt_webpush_payload_with(
      payload, p256dh, auth, *ephemeral,
      std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

std::optional<std::string> encrypt_webpush_payload_with(std::string_view payload,
                                                        std::string_view p256dh,
                                                        std::string_view auth,
                                                        const P256KeyPair& ephemeral,
                                                        std::string_view salt) {
  if (salt.size() != 16 || p256dh.size() != 65) return std::nullopt;
  const auto secret = ephemeral.agree(p256dh);
  if (!secret) return std::nullopt;
  const std::string& as_public = ephemeral.public_key();
  // The explicit length 14 keeps the zero byte after the text, which a plain C string would lose.
  // The subscriber's key comes before the sender's; the receiver derives the same order, so
  // swapping them makes the message unreadable.
  std::string key_info("WebPush: info\0", 14);
  key_info.append(p256dh);
  key_info.append(as_public);
  // The auth value serves as salt, so the result depends on the subscriber's secret as well as on
  // the key agreement.
  const std::string ikm = vapid_hkdf(auth, *secret, key_info, 32);
  // The lengths 28 and 24 again include the closing zero byte. The results are a 16-byte AES-128
  // key and a 12-byte GCM nonce.
  const std::string cek =
      vapid_hkdf(salt, ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce =
      vapid_hkdf(salt, ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);
  std::string plaintext;
  plaintext.reserve(payload.size() + 1);
  plaintext.append(payload);
  // The byte 2 ends the content and marks the last record. As the message is a single record, it
  // belongs here every time, even after an empty payload.
  plaintext.push_back('\x02');
  const auto sealed = aes_gcm_seal(cek, nonce, plaintext);
  if (!sealed) return std::nullopt;
  // The message is one record, so the record size must exceed the record: 4096 while the
  // record is shorter, else one more than its length.
  const std::uint64_t record = sealed->size();
  // A record of 4095 bytes still gets 4096, and one of 4096 bytes gets 4097. The size is sent in
  // four bytes, hence the range check that follows.
  const std::uint64_t rs = record < 4096 ? 4096 : record + 1;
  if (rs > 0xffffffffu) return std::nullopt;
  std::string body;
  // The layout is salt, record size, key length, sender key and then the record, so 86 bytes come
  // before the encrypted part.
  body.reserve(16 + 4 + 1 + 65 + record);
  body.append(salt);
  // Writes the record size with the highest byte first; 4096 becomes 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>((rs >> shift) & 0xff));
  body.push_back(static_cast<char>(65));
  body.append(as_public);
  body.append(*sealed);
  return body;
}

}  // namespace tidewing::services
