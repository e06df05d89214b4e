/*
 * Wraps OpenSSL's EVP interface for AES blocks, AES-GCM, RSA signatures and X25519, with byte
 * strings going in and an optional result coming out. AES ciphers are fetched on first use and
 * then shared; each GCM call builds its own context, while a block encryptor keeps one keyed
 * context for its lifetime. RSA keys are taken apart with the DER reader and rebuilt as library
 * keys, either for one signer alone or through a mutex-guarded cache that counts references.
 */
#include "base/crypto.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "base/der.hpp"
#include "base/digest.hpp"

namespace tidewing {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

// Fetched once per process: an implicit fetch on every call costs more than sealing a short
// text. Rows: 128-, 192- and 256-bit keys.
struct AesCiphers {
  // An entry stays null when the library does not offer that cipher, and callers then treat it
  // like an unsupported key size.
  CipherPtr by_size[3];
  explicit AesCiphers(const char* mode) {
    for (int i = 0; i < 3; ++i)
      by_size[i].reset(
          EVP_CIPHER_fetch(nullptr, fmt::format("AES-{}-{}", 128 + 64 * i, mode).c_str(), nullptr));
  }
  const EVP_CIPHER* for_key(std::size_t key_size) const {
    if (key_size != 16 && key_size != 24 && key_size != 32) return nullptr;
    // Maps 16, 24 and 32 bytes to rows 0, 1 and 2; the check above keeps other sizes from indexing
    // outside the array.
    return by_size[(key_size - 16) / 8].get();
  }
};

// The table is a function-local static, so the first call fills it exactly once even when threads
// race. The returned pointer is borrowed from the table and must not be freed.
const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  static const AesCiphers ciphers("GCM");
  return ciphers.for_key(key_size);
}

const EVP_CIPHER* ecb_cipher(std::size_t key_size) {
  static const AesCiphers ciphers("ECB");
  return ciphers.for_key(key_size);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// EVP lengths are int: larger inputs are refused rather than cut.
bool fits_int(std::string_view text) {
  // Leaves 64 bytes of headroom below INT_MAX, so adding a block or a tag to an accepted length
  // cannot overflow an int.
  return text.size() <= static_cast<std::size_t>(INT_MAX - 64);
}

}  // namespace

// Defined here rather than in the header, so the header needs no OpenSSL types.
struct AesBlockEncryptor::State {
  CtxPtr ctx;
};

AesBlockEncryptor::AesBlockEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted at this point because they need the complete State. A
// moved-from encryptor holds a null state and may only be assigned to or destroyed.
AesBlockEncryptor::AesBlockEncryptor(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor& AesBlockEncryptor::operator=(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor::~AesBlockEncryptor() = default;

// Sets the key up once, so later calls pay for encryption alone. A key of an unsupported length
// finds no cipher and gives none.
std::optional<AesBlockEncryptor> AesBlockEncryptor::make(std::string_view key) {
  const EVP_CIPHER* cipher = ecb_cipher(key.size());
  if (!cipher) return std::nullopt;
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  // Padding is turned off because the class handles whole blocks and never runs a final step that
  // would emit a padded one.
  if (!state->ctx ||
      EVP_EncryptInit_ex2(state->ctx.get(), cipher, bytes_of(key), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->ctx.get(), 0) != 1)
    return std::nullopt;
  return AesBlockEncryptor(std::move(state));
}

bool AesBlockEncryptor::encrypt_block(std::span<const std::uint8_t, 16> in,
                                      std::span<std::uint8_t, 16> out) {
  return encrypt_blocks(in.data(), out.data(), 1);
}

// Feeds the keyed context in chunks of 2^20 blocks, or 16 MiB, which keeps the byte count within
// an int. ECB carries nothing from block to block, so the split does not change the result. Zero
// blocks succeed without a library call. After a failure, `out` may already hold the chunks that
// went through.
bool AesBlockEncryptor::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out,
                                       std::size_t blocks) {
  // One call takes at most INT_MAX bytes.
  constexpr std::size_t kChunkBlocks = std::size_t{1} << 20;
  while (blocks > 0) {
    const std::size_t now = std::min(blocks, kChunkBlocks);
    int written = 0;
    // The written count is compared too: with whole blocks going in, the same number of bytes has
    // to come out.
    if (EVP_EncryptUpdate(state_->ctx.get(), out, &written, in, static_cast<int>(now * 16)) != 1 ||
        static_cast<std::size_t>(written) != now * 16)
      return false;
    in += now * 16;
    out += now * 16;
    blocks -= now;
  }
  return true;
}

// Runs the GCM steps in the order the mode demands: key and nonce, associated data, plaintext,
// final, tag. The caller must never use a nonce twice with the same key, since that breaks GCM's
// secrecy and its authentication. An empty plaintext yields just the 16-byte tag.
std::optional<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext,
                                        std::string_view associated_data) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || nonce.size() != 12 || !fits_int(plaintext) || !fits_int(associated_data))
    return std::nullopt;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // No nonce length is passed on: 12 bytes is the library's default for GCM, which is why other
  // sizes are refused above.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, bytes_of(key), bytes_of(nonce), nullptr) != 1)
    return std::nullopt;
  int written = 0;
  // A null output pointer marks the input as associated data, authenticated but not encrypted. The
  // count it leaves in `written` is overwritten by the plaintext call below.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes_of(associated_data),
                        static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  // Room for the tag is reserved up front, so ciphertext and tag land in one buffer without a
  // second copy: 5 bytes of text give 21.
  std::string out(plaintext.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  // GCM works as a stream, so the ciphertext is as long as the plaintext; the tag is placed on
  // that assumption.
  if (static_cast<std::size_t>(written + tail) != plaintext.size()) return std::nullopt;
  // The tag exists only after the final step, so this cannot move above it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

// Mirrors the sealing steps, with the tag handed over before the final call, which does the
// comparison. Input shorter than a tag is refused first, so the subtraction that splits it cannot
// wrap.
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                        std::string_view sealed, std::string_view associated_data) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || nonce.size() != 12 || sealed.size() < 16 || !fits_int(sealed) ||
      !fits_int(associated_data))
    return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - 16));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, bytes_of(key), bytes_of(nonce), nullptr) != 1)
    return std::nullopt;
  int written = 0;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes_of(associated_data),
                        static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // This already writes decrypted bytes into `out`, but they are unverified until the final step
  // succeeds; nothing may be returned or acted on before that.
  if (EVP_DecryptUpdate(ctx.get(), dst, &written, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  // Fails when the tag does not match the key, nonce, associated data and ciphertext, and the
  // decrypted text is then dropped.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  return out;
}

// Owns one reference to the key. The shared cache may hold another to the same key, so destroying
// a signer does not always destroy its key.
struct RsaSigner::State {
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

RsaSigner::RsaSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
// As with the block encryptor, a moved-from signer has no state and must not sign or report its
// size.
RsaSigner::RsaSigner(RsaSigner&&) noexcept = default;
RsaSigner& RsaSigner::operator=(RsaSigner&&) noexcept = default;
RsaSigner::~RsaSigner() = default;

namespace {

constexpr std::string_view kOidRsaEncryption{"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9};

// The nine INTEGERs of a two-prime RSAPrivateKey (version 0) as parameters of a key: read
// here, because the library's generic decoder costs several signatures per call.
EVP_PKEY* rsa_from_pkcs1(std::string_view der) {
  std::string_view body;
  // The whole input has to be one SEQUENCE; bytes after it make the key invalid.
  if (!der_expect(der, 0x30, body) || !der.empty()) return nullptr;
  std::string_view fields[9];
  // Each read moves `body` on by one element, so the fields arrive in file order. A set top bit
  // would mean a negative INTEGER, which no key number can be.
  for (auto& field : fields)
    if (!der_expect(body, 0x02, field) || field.empty() || (field[0] & 0x80)) return nullptr;
  // The length 1 is spelled out because a view made from "\x00" alone would stop at the zero byte
  // and be empty.
  if (!body.empty() || fields[0] != std::string_view("\x00", 1)) return nullptr;
  // The order must match fields 1 to 8 of the sequence; field 0 is the version and has no
  // parameter.
  static constexpr const char* kNames[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* numbers[8] = {};
  // Carries failure through the steps below, so there is a single path to the cleanup at the end.
  bool ok = build != nullptr;
  for (int i = 0; ok && i < 8; ++i) {
    numbers[i] =
        BN_bin2bn(bytes_of(fields[i + 1]), static_cast<int>(fields[i + 1].size()), nullptr);
    // The builder keeps a pointer to the number, not a copy, so the numbers have to live until the
    // parameters have been built.
    ok = numbers[i] && OSSL_PARAM_BLD_push_BN(build, kNames[i], numbers[i]);
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
  EVP_PKEY* key = nullptr;
  if (params) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // When either call fails, `key` stays null and that is what the caller gets.
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
  }
  // These free functions accept null, so the cleanup also holds for a run that stopped half-way.
  // The numbers are cleared as they are freed because they include the private parts.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* n : numbers) BN_clear_free(n);
  return key;
}

// PrivateKeyInfo: version 0, the rsaEncryption algorithm, the RSAPrivateKey octets.
EVP_PKEY* rsa_from_pkcs8(std::string_view der) {
  std::string_view body, version, algorithm, oid, key;
  if (!der_expect(der, 0x30, body) || !der.empty()) return nullptr;
  if (!der_expect(body, 0x02, version) || version != std::string_view("\x00", 1)) return nullptr;
  if (!der_expect(body, 0x30, algorithm) || !der_expect(algorithm, 0x06, oid) ||
      oid != kOidRsaEncryption)
    return nullptr;
  // The octets are themselves a complete RSAPrivateKey, read by the same routine as the bare form.
  // Elements after them, such as optional attributes, are not examined.
  if (!der_expect(body, 0x04, key)) return nullptr;
  return rsa_from_pkcs1(key);
}

}  // namespace

namespace {

EVP_PKEY* rsa_from_der(std::string_view der, RsaKeyForm form) {
  return form == RsaKeyForm::Pkcs1 ? rsa_from_pkcs1(der) : rsa_from_pkcs8(der);
}

// The keys of RsaSigner::from_der_shared, most recently used first, each holding one reference.
class SharedRsaKeys {
 public:
  // The key imported from DER bytes of this digest and form, with a reference for the
  // caller; null when none is kept.
  EVP_PKEY* find(std::string_view digest, RsaKeyForm form) {
    // The lock covers both the search and the new reference, so another thread cannot evict and
    // free the key between the two.
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->digest != digest || it->form != form) continue;
      // Moves the hit to the front and keeps the order of the rest: a hit on C in A, B, C leaves
      // C, A, B.
      std::rotate(entries_.begin(), it, it + 1);
      EVP_PKEY_up_ref(entries_.front().key);
      return entries_.front().key;
    }
    return nullptr;
  }

  // Keeps `key` (taking the caller's reference) and returns the key to use, with a reference
  // for the caller: `key`, or the one another thread kept first.
  EVP_PKEY* keep(std::string digest, RsaKeyForm form, EVP_PKEY* key) {
    // Searches again because the import ran without the lock, and another thread may have stored
    // the same key meanwhile. The newcomer is then freed and the stored key used, so one digest
    // and form never has two entries.
    const std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.digest != digest || entry.form != form) continue;
      EVP_PKEY_free(key);
      EVP_PKEY_up_ref(entry.key);
      return entry.key;
    }
    // Drops the least recently used key. Only the cache's reference goes; signers that still use
    // the key keep it alive through their own.
    if (entries_.size() == kCapacity) {
      EVP_PKEY_free(entries_.back().key);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{std::move(digest), form, key});
    // The entry took over the caller's reference, so the returned pointer needs a second one.
    EVP_PKEY_up_ref(key);
    return key;
  }

 private:
  // The key pointer is raw but owned: removing an entry must go with one EVP_PKEY_free. The form
  // belongs to the identity because the same bytes are read differently under each form.
  struct Entry {
    std::string digest;
    RsaKeyForm form;
    EVP_PKEY* key;
  };
  static constexpr std::size_t kCapacity = 8;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

SharedRsaKeys& shared_rsa_keys() {
  // Never destroyed: a signer may still hold a key while the process exits.
  static auto* keys = new SharedRsaKeys;
  return *keys;
}

}  // namespace

std::optional<RsaSigner> RsaSigner::from_der(std::string_view der, RsaKeyForm form) {
  auto state = std::make_unique<State>();
  state->key.reset(rsa_from_der(der, form));
  if (!state->key) return std::nullopt;
  return RsaSigner(std::move(state));
}

// Looks the digest up, imports the key on a miss with the lock released, then stores it. A failed
// import is not remembered, so bad bytes are parsed again on the next call.
std::optional<RsaSigner> RsaSigner::from_der_shared(std::string_view der, RsaKeyForm form) {
  std::string digest = sha256_digest(der);
  auto state = std::make_unique<State>();
  state->key.reset(shared_rsa_keys().find(digest, form));
  if (!state->key) {
    EVP_PKEY* key = rsa_from_der(der, form);
    if (!key) return std::nullopt;
    state->key.reset(shared_rsa_keys().keep(std::move(digest), form, key));
  }
  return RsaSigner(std::move(state));
}

// Makes a fresh digest context per call, so calls on one signer have just the key in common.
std::optional<std::string> RsaSigner::sign_sha256(std::string_view message) const {
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !fits_int(message)) return std::nullopt;
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  if (EVP_DigestSignInit_ex(ctx.get(), &pkey_ctx, "SHA256", nullptr, nullptr, state_->key.get(),
                            nullptr) != 1)
    return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) return std::nullopt;
  std::size_t size = 0;
  // With a null output this only reports the largest signature size; the second call hashes and
  // signs, which is why the message is passed twice.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, bytes_of(message), message.size()) != 1)
    return std::nullopt;
  std::string out(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     bytes_of(message), message.size()) != 1)
    return std::nullopt;
  // The second call stores the actual length in `size`, which may be less than the first one
  // allowed for.
  out.resize(size);
  return out;
}

std::size_t RsaSigner::modulus_bits() const {
  return static_cast<std::size_t>(EVP_PKEY_get_bits(state_->key.get()));
}

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
}  // namespace

// Imports the secret as a key object and lets the library derive the public half from it.
std::optional<std::string> x25519_public_key(std::string_view secret) {
  if (secret.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(secret), secret.size()));
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check against 32 afterwards.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != 32)
    return std::nullopt;
  return out;
}

// Both sides become key objects, and the secret's context then derives against the peer. The
// result is the raw X25519 output; protocols normally pass it through a key derivation function
// before using it as a key.
std::optional<std::string> x25519_shared_secret(std::string_view secret,
                                                std::string_view peer_public) {
  if (secret.size() != 32 || peer_public.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(secret), secret.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, bytes_of(peer_public), peer_public.size()));
  if (!key || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::string out(32, '\0');
  std::size_t length = out.size();
  // OpenSSL refuses an all-zero result (a small-order peer point) in the derive call.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != 32)
    return std::nullopt;
  return out;
}

// Zeroes the contents in place and leaves the length as it was. Copies of the string made earlier
// are not reached.
void wipe_bytes(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tidewing
