/*
 * Provides the byte handling and cryptographic primitives under the Olm and Megolm code: a
 * self-wiping buffer, key derivation, AES, base64, protobuf fields and the two curve key types.
 * Message keys come from hkdf_sha256, are cut apart by split_message_keys and then feed
 * aes256_cbc_encrypt and the HMAC. Keys read from text pass through unpadded_base64_decode into
 * SecretBytes and are then checked for their length. Failures are returned and not thrown by the
 * decoders and key readers, but their form differs: a CryptoResult with a fixed text, an empty
 * optional, an empty string or false.
 */
#include "services/matrix/e2ee/mod.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "base/crypto.hpp"
#include "base/digest.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_mod_impl {

std::uint8_t* bytes_of(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }
const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

CryptoError error_of(std::string_view text) { return CryptoError{std::string(text)}; }

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> table{};
  // 0 is the value of 'A', so characters outside the alphabet need the separate mark -1.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    table[static_cast<std::uint8_t>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  // The URL-safe alphabet reads as the standard one.
  table['-'] = 62;
  table['_'] = 63;
  return table;
}
constexpr auto kBase64Values = base64_values();

}  // namespace e2ee_mod_impl

using namespace e2ee_mod_impl;

SecretBytes::SecretBytes(std::string&& bytes) {
  // Swapping hands over a heap buffer without copying it, and the caller's string is wiped
  // afterwards.
  bytes_.swap(bytes);
  wipe_bytes(bytes);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept {
  bytes_.swap(other.bytes_);
  other.wipe();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Without this check, assigning an object to itself would wipe the bytes before they are copied.
  // The old bytes are wiped first because the string assignment may free their buffer as it is.
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    // The bytes were just wiped, so the source receives an empty string in exchange.
    bytes_.swap(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  // clear() only resets the length, and a plain memset could be optimized away; OPENSSL_cleanse is
  // not. It has to run while the size is still known.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretBytes SecretBytes::random(const Env& env, std::size_t size) {
  SecretBytes out(size);
  env.fill_random({reinterpret_cast<std::uint8_t*>(out.data()), size});
  return out;
}

// HKDF in its two steps: the input is condensed into one key, then blocks of 32 bytes are chained,
// each an HMAC over the previous block, the info and a counter from 1. For 80 bytes the loop runs
// three times and takes 32, 32 and 16 bytes. The counter enters as a single byte, so length must
// not exceed 255 * 32 = 8160.
SecretBytes hkdf_sha256(std::string_view ikm, std::optional<std::string_view> salt,
                        std::string_view info, std::size_t length) {
  static constexpr char kZeroSalt[32] = {};
  const std::string_view key = salt ? *salt : std::string_view(kZeroSalt, sizeof kZeroSalt);
  const SecretBytes prk(hmac_sha256(key, ikm));
  const HmacKey expand(HmacHash::Sha256, prk.view());
  SecretBytes out(length);
  std::string block;
  std::string input;
  std::size_t done = 0;
  for (std::uint32_t counter = 1; done < length; ++counter) {
    input.assign(block);
    input.append(info);
    input.push_back(static_cast<char>(counter & 0xFF));
    // The previous block has already gone into the input, so it can be wiped before it is
    // replaced.
    wipe_bytes(block);
    block = expand.mac(input);
    const std::size_t take = std::min(block.size(), length - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  wipe_bytes(block);
  wipe_bytes(input);
  return out;
}

std::string e2ee_hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(key, message);
}

std::string e2ee_sha256_digest(std::string_view bytes) { return sha256_digest(bytes); }

// Cuts the bytes at 0, 32 and 64, so the input must hold 80. Below 64 bytes the last substr
// throws; between 64 and 79 the last piece comes out short.
MessageKeys split_message_keys(const SecretBytes& derived) {
  const auto part = [&](std::size_t offset, std::size_t size) {
    return SecretBytes::copy_of(derived.view().substr(offset, size));
  };
  return MessageKeys{part(0, 32), part(32, 32), part(64, 16)};
}

std::optional<AesBlockEncryptor> aes256_key_schedule(std::string_view key) {
  if (key.size() != 32) return std::nullopt;
  return AesBlockEncryptor::make(key);
}

// A wrong key or IV size gives an empty string. That cannot be confused with success, since
// padding makes even an empty plaintext 16 bytes long.
std::string aes256_cbc_encrypt(std::string_view key, std::string_view iv,
                               std::string_view plaintext) {
  if (iv.size() != 16) return {};
  auto aes = aes256_key_schedule(key);
  if (!aes) return {};
  // Padding is always added, 1 to 16 bytes that each hold the pad length: 20 bytes get 12 and
  // become 32, while 16 bytes get a full block and also become 32.
  const std::size_t pad = 16 - plaintext.size() % 16;
  std::string out(plaintext);
  out.append(pad, static_cast<char>(pad));
  std::uint8_t* block = bytes_of(out);
  const std::uint8_t* previous = bytes_of(iv);
  for (std::size_t offset = 0; offset < out.size(); offset += 16, block += 16) {
    for (std::size_t i = 0; i < 16; ++i) block[i] ^= previous[i];
    aes->encrypt_blocks(block, block, 1);
    // Encryption is in place, so this points at the ciphertext just written, which the next block
    // is mixed with.
    previous = block;
  }
  return out;
}

// The key stream is XORed onto the data, so the same call encrypts and decrypts, and the output is
// as long as the input. A key and counter block pair must not be used for two different texts,
// because both would get the same key stream.
std::optional<std::string> aes256_ctr(std::string_view key, std::string_view counter_block,
                                      std::string_view data) {
  if (counter_block.size() != 16) return std::nullopt;
  auto aes = aes256_key_schedule(key);
  if (!aes) return std::nullopt;
  // The key stream of a batch of counter blocks at a time, so that the block cipher runs over
  // many independent blocks in one call.
  constexpr std::size_t kBatchBlocks = 512;
  std::array<std::uint8_t, kBatchBlocks * 16> stream{};
  // The counter block is one big-endian 128-bit number, held in two halves.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = high << 8 | static_cast<std::uint8_t>(counter_block[i]);
    low = low << 8 | static_cast<std::uint8_t>(counter_block[8 + i]);
  }
  std::string out(data);
  std::uint8_t* text = bytes_of(out);
  std::size_t left = out.size();
  while (left > 0) {
    // 20,000 bytes run as batches of 512, 512 and 226 blocks. A partial last block still needs a
    // whole block of key stream, hence the rounding up.
    const std::size_t blocks = std::min(kBatchBlocks, (left + 15) / 16);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t* counter = stream.data() + b * 16;
      for (std::size_t i = 0; i < 8; ++i) {
        counter[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        counter[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
      }
      // A wrap of the low half carries into the high half, as the 128-bit count requires.
      if (++low == 0) ++high;
    }
    aes->encrypt_blocks(stream.data(), stream.data(), blocks);
    const std::size_t bytes = std::min(left, blocks * 16);
    for (std::size_t i = 0; i < bytes; ++i) text[i] ^= stream[i];
    text += bytes;
    left -= bytes;
  }
  // The key stream together with the ciphertext would reveal the plaintext.
  OPENSSL_cleanse(stream.data(), stream.size());
  return out;
}

// Signatures are made over exactly these bytes. Nothing is dropped here, so a caller that signs a
// Matrix object must leave out its "signatures" and "unsigned" members first.
std::string canonical_json(const nlohmann::json& value) {
  // The JSON type keeps object members in a map ordered by the bytes of their keys, and its
  // writer already spells strings and integers the canonical way.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unpadded_base64_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Accepts both alphabets, with or without padding; any other character, whitespace included, is an
// error. "TWE" brings 18 bits, which give the two bytes "Ma" and leave 2 spare bits.
CryptoResult<std::string> unpadded_base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character left over holds fewer than 8 bits.
  if (text.size() % 4 == 1) return std::unexpected(error_of(kInvalidBase64));
  std::string out;
  // This is the exact decoded size, so the string does not grow while it may be holding a secret.
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t v = kBase64Values[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::unexpected(error_of(kInvalidBase64));
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Spare bits of the last character are ignored, set or not.
  return out;
}

// Writes 7 bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// The loop tests at its end so that 0 still gives one byte.
std::string varint_encode(std::uint64_t value) {
  std::string out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

std::string pb_varint_field(std::uint32_t field, std::uint64_t value) {
  // The tag is the field number times 8 plus the wire type, which is 0 for a varint: field 1 gives
  // 08.
  return varint_encode(std::uint64_t{field} * 8) + varint_encode(value);
}

std::string pb_bytes_field(std::uint32_t field, std::string_view bytes) {
  // Wire type 2 marks length-prefixed bytes: field 2 gives the tag 12.
  std::string out = varint_encode(std::uint64_t{field} * 8 + 2);
  out += varint_encode(bytes.size());
  out.append(bytes);
  return out;
}

Ed25519KeyPair new_ed25519_key(const Env& env) {
  // A key from 32 bytes of seed cannot fail.
  return *ed25519_from_seed(SecretBytes::random(env, 32));
}

CryptoResult<Ed25519KeyPair> ed25519_from_seed(SecretBytes seed) {
  if (seed.size() != 32) return std::unexpected(error_of(kEd25519KeySize));
  auto key = Ed25519Key::from_seed(seed.view());
  if (!key) return std::unexpected(error_of(kEd25519KeySize));
  // The seed is kept beside the key so that a session can be stored and rebuilt from it. It is
  // moved only after the key was made from its view.
  return Ed25519KeyPair(std::move(seed), std::move(*key));
}

CryptoResult<Ed25519KeyPair> ed25519_from_b64_seed(std::string_view text) {
  auto decoded = unpadded_base64_decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  return ed25519_from_seed(SecretBytes(std::move(*decoded)));
}

std::string ed25519_sign(const Ed25519KeyPair& key, std::string_view message) {
  return key.sign(message);
}

// Malformed base64, a wrong length and a failed OpenSSL call all return false, just like a
// signature that does not match.
bool ed25519_verify(std::string_view public_key_b64, std::string_view message,
                    std::string_view signature_b64) {
  const auto key = unpadded_base64_decode(public_key_b64);
  const auto signature = unpadded_base64_decode(signature_b64);
  if (!key || !signature || key->size() != 32 || signature->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*key), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing. A null context ends the chain early,
  // and both free calls accept what is there, so one cleanup path is enough.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, bytes_of(*signature), signature->size(), bytes_of(message),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

CryptoResult<SecretBytes> x25519_secret_from_b64(std::string_view text) {
  auto decoded = unpadded_base64_decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  // Wrapped before the size check, so that input of the wrong length is wiped too.
  SecretBytes secret(std::move(*decoded));
  if (secret.size() != 32) return std::unexpected(error_of(kX25519KeySize));
  return secret;
}

// The result is empty when the key cannot be derived, for instance from a secret of the wrong
// size.
std::string x25519_public_key_of(const SecretBytes& secret) {
  return x25519_public_key(secret.view()).value_or(std::string());
}

// Reports which of the two keys has the wrong size, the peer's first. The inner call is qualified
// with its namespace because this function has the same name.
CryptoResult<SecretBytes> x25519_shared_secret(const SecretBytes& secret,
                                               std::string_view peer_public) {
  if (peer_public.size() != 32) return std::unexpected(error_of(kX25519PublicSize));
  if (secret.size() != 32) return std::unexpected(error_of(kX25519KeySize));
  // With both sizes right, the platform refuses only an all-zero result (a low-order point).
  auto shared = tidewing::x25519_shared_secret(secret.view(), peer_public);
  if (!shared) return std::unexpected(error_of(kX25519ZeroSecret));
  return SecretBytes(std::move(*shared));
}

}  // namespace tidewing::services::matrix::e2ee
