#include "base/sealing.hpp"

#include <argon2.h>
#include <sodium.h>

#include <climits>

namespace tidewing {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<std::string> argon2id(std::string_view password, std::string_view salt,
                                    const Argon2idParams& params, std::string_view secret,
                                    std::string_view associated_data) {
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
      associated_data.size() > UINT32_MAX || params.length == 0 || params.length > UINT32_MAX)
    return std::nullopt;
  std::string out(params.length, '\0');
  // The library's context takes non-const pointers; it does not write through them unless the
  // clear flags are set, which they are not.
  std::string pwd(password), salt_copy(salt), secret_copy(secret), ad(associated_data);
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(out.data());
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  context.pwdlen = static_cast<std::uint32_t>(pwd.size());
  context.salt = reinterpret_cast<std::uint8_t*>(salt_copy.data());
  context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  context.secret = secret_copy.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(secret_copy.data());
  context.secretlen = static_cast<std::uint32_t>(secret_copy.size());
  context.ad = ad.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(ad.data());
  context.adlen = static_cast<std::uint32_t>(ad.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  sodium_memzero(pwd.data(), pwd.size());
  sodium_memzero(secret_copy.data(), secret_copy.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

std::optional<std::string> xchacha20poly1305_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plaintext,
                                                  std::string_view associated_data) {
  if (!sodium_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
    return std::nullopt;
  std::string out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, bytes_of(plaintext),
          plaintext.size(), associated_data.empty() ? nullptr : bytes_of(associated_data),
          associated_data.size(), nullptr, bytes_of(nonce), bytes_of(key)) != 0)
    return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> xchacha20poly1305_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed,
                                                  std::string_view associated_data) {
  if (!sodium_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::nullopt;
  std::string out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, bytes_of(sealed),
          sealed.size(), associated_data.empty() ? nullptr : bytes_of(associated_data),
          associated_data.size(), bytes_of(nonce), bytes_of(key)) != 0)
    return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> nacl_box_open_detached(std::string_view ciphertext, std::string_view tag,
                                                  std::string_view nonce,
                                                  std::string_view sender_public,
                                                  std::string_view receiver_secret) {
  if (!sodium_ready() || tag.size() != crypto_box_MACBYTES || nonce.size() != crypto_box_NONCEBYTES ||
      sender_public.size() != crypto_box_PUBLICKEYBYTES ||
      receiver_secret.size() != crypto_box_SECRETKEYBYTES)
    return std::nullopt;
  std::string out(ciphertext.size(), '\0');
  if (crypto_box_open_detached(reinterpret_cast<unsigned char*>(out.data()), bytes_of(ciphertext),
                               bytes_of(tag), ciphertext.size(), bytes_of(nonce),
                               bytes_of(sender_public), bytes_of(receiver_secret)) != 0)
    return std::nullopt;
  return out;
}

}  // namespace tidewing
