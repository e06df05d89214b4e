#include "base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <climits>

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
  CipherPtr by_size[3];
  explicit AesCiphers(const char* mode) {
    for (int i = 0; i < 3; ++i)
      by_size[i].reset(
          EVP_CIPHER_fetch(nullptr, fmt::format("AES-{}-{}", 128 + 64 * i, mode).c_str(), nullptr));
  }
  const EVP_CIPHER* for_key(std::size_t key_size) const {
    if (key_size != 16 && key_size != 24 && key_size != 32) return nullptr;
    return by_size[(key_size - 16) / 8].get();
  }
};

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
bool fits_int(std::string_view text) { return text.size() <= static_cast<std::size_t>(INT_MAX - 64); }

}  // namespace

struct AesBlockEncryptor::State {
  CtxPtr ctx;
};

AesBlockEncryptor::AesBlockEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesBlockEncryptor::AesBlockEncryptor(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor& AesBlockEncryptor::operator=(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor::~AesBlockEncryptor() = default;

std::optional<AesBlockEncryptor> AesBlockEncryptor::make(std::string_view key) {
  const EVP_CIPHER* cipher = ecb_cipher(key.size());
  if (!cipher) return std::nullopt;
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx ||
      EVP_EncryptInit_ex2(state->ctx.get(), cipher, bytes_of(key), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->ctx.get(), 0) != 1)
    return std::nullopt;
  return AesBlockEncryptor(std::move(state));
}

bool AesBlockEncryptor::encrypt_block(std::span<const std::uint8_t, 16> in,
                                      std::span<std::uint8_t, 16> out) {
  int written = 0;
  return EVP_EncryptUpdate(state_->ctx.get(), out.data(), &written, in.data(), 16) == 1 &&
         written == 16;
}

std::optional<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext,
                                        std::string_view associated_data) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || nonce.size() != 12 || !fits_int(plaintext) || !fits_int(associated_data))
    return std::nullopt;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, bytes_of(key), bytes_of(nonce), nullptr) != 1)
    return std::nullopt;
  int written = 0;
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes_of(associated_data),
                        static_cast<int>(associated_data.size())) != 1)
    return std::nullopt;
  std::string out(plaintext.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  if (static_cast<std::size_t>(written + tail) != plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                        std::string_view sealed,
                                        std::string_view associated_data) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (!cipher || nonce.size() != 12 || sealed.size() < 16 || !fits_int(sealed) ||
      !fits_int(associated_data))
    return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - 16);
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
  if (EVP_DecryptUpdate(ctx.get(), dst, &written, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) != 1) return std::nullopt;
  return out;
}

struct RsaSigner::State {
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

RsaSigner::RsaSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
RsaSigner::RsaSigner(RsaSigner&&) noexcept = default;
RsaSigner& RsaSigner::operator=(RsaSigner&&) noexcept = default;
RsaSigner::~RsaSigner() = default;

std::optional<RsaSigner> RsaSigner::from_der(std::string_view der, RsaKeyForm form) {
  if (der.empty() || !fits_int(der)) return std::nullopt;
  EVP_PKEY* key = nullptr;
  const char* structure = form == RsaKeyForm::Pkcs1 ? "type-specific" : "PrivateKeyInfo";
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", structure, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  const unsigned char* data = bytes_of(der);
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(decoder, &data, &left);
  OSSL_DECODER_CTX_free(decoder);
  auto state = std::make_unique<State>();
  state->key.reset(key);
  // The whole text must be the key: trailing bytes mean a damaged file.
  if (ok != 1 || !key || left != 0 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return std::nullopt;
  return RsaSigner(std::move(state));
}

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
  if (EVP_DigestSign(ctx.get(), nullptr, &size, bytes_of(message), message.size()) != 1)
    return std::nullopt;
  std::string out(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     bytes_of(message), message.size()) != 1)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::size_t RsaSigner::modulus_bits() const {
  return static_cast<std::size_t>(EVP_PKEY_get_bits(state_->key.get()));
}

}  // namespace tidewing
