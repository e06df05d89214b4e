/*
 * Derives keys from passwords and encrypts or decrypts byte strings, with libargon2, libsodium and
 * OpenSSL doing the cryptography. The three XChaCha20 functions are thin wrappers over
 * xchacha_crypt, which checks sizes, derives a subkey and runs OpenSSL's cipher in either
 * direction. The box function goes to libsodium directly, and both of these paths first pass
 * through sodium_ready. Sizes are checked before pointers reach a library, and a failed check or
 * library call comes back as an empty optional, without saying which it was.
 */
#include "base/sealing.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>

namespace tidewing {

namespace {

// sodium_init gives 0 on first success, 1 when already initialised and -1 on failure, hence `>=
// 0`. The static runs it once even with concurrent callers, and a failure is remembered for the
// life of the process.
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
  // The context holds 32-bit lengths, so a longer input would be cut by the casts below:
  // 4294967297 bytes would become 1. Limits on salt, passes, memory and lanes are left to
  // argon2_ctx, which reports them through `rc`.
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
  context.secret =
      secret_copy.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(secret_copy.data());
  context.secretlen = static_cast<std::uint32_t>(secret_copy.size());
  context.ad = ad.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(ad.data());
  context.adlen = static_cast<std::uint32_t>(ad.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  // The lane count changes the derived bytes; the thread count only sets how many lanes are
  // computed at once.
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  // Wiped before `rc` is looked at, so that the failure return is covered too. These are the local
  // copies; the caller's strings stay as they were.
  sodium_memzero(pwd.data(), pwd.size());
  sodium_memzero(secret_copy.data(), secret_copy.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// XChaCha20-Poly1305 is ChaCha20-Poly1305 (RFC 8439) under the HChaCha20 subkey of the key
// and the first 16 nonce bytes, with the nonce 0000 | the last 8 nonce bytes. The subkey
// comes from libsodium; the bulk cipher from OpenSSL, whose vectorised code is several times
// faster on long attachments.
std::optional<std::string> xchacha_crypt(bool seal, std::string_view key, std::string_view nonce,
                                         std::string_view input, std::string_view aad,
                                         std::string_view prefix = {}) {
  // OpenSSL takes lengths as int, so the casts below depend on these limits. When opening, 16
  // bytes is the shortest input, a bare tag over an empty message; anything less would make
  // `input.size() - 16` wrap around.
  if (!sodium_ready() || key.size() != 32 || nonce.size() != 24 ||
      input.size() > static_cast<std::size_t>(INT_MAX - 64) || aad.size() > INT_MAX ||
      (!seal && input.size() < 16))
    return std::nullopt;
  // Fetched once and shared by later calls, since a fetch searches the providers each time. A null
  // result is kept as well.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  if (!cipher) return std::nullopt;
  unsigned char subkey[32];
  if (crypto_core_hchacha20(subkey, bytes_of(nonce), bytes_of(key), nullptr) != 0)
    return std::nullopt;
  unsigned char iv[12] = {0, 0, 0, 0};
  std::memcpy(iv + 4, nonce.data() + 16, 8);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Sealing 100 bytes after a 24-byte prefix needs 24 + 100 + 16 = 140 bytes; opening 116 bytes
  // leaves a body of 100 and needs no room for a tag.
  const std::string_view body = seal ? input : input.substr(0, input.size() - 16);
  // One buffer, not zero-filled first: for a long attachment the page faults of a second
  // buffer cost as much as the cipher.
  // (The size handed to the writer may be the grown capacity, not the size asked for.)
  const std::size_t size = prefix.size() + body.size() + (seal ? 16 : 0);
  std::string out;
  // Past the prefix the bytes are still indeterminate here; the cipher and the tag must fill them
  // before `out` may be returned.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    if (!prefix.empty()) std::memcpy(data, prefix.data(), prefix.size());
    return size;
  });
  int written = 0, tail = 0;
  bool ok =
      ctx && EVP_CipherInit_ex2(ctx.get(), cipher.get(), subkey, iv, seal ? 1 : 0, nullptr) == 1;
  sodium_memzero(subkey, sizeof subkey);
  // The expected tag has to be in place before EVP_CipherFinal_ex, which compares against it.
  if (ok && !seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                             const_cast<char*>(input.data() + body.size())) == 1;
  // A null output marks the bytes as authenticated but not encrypted. They must go in before the
  // body, and the count left in `written` is replaced by the body's update.
  if (ok && !aad.empty())
    ok = EVP_CipherUpdate(ctx.get(), nullptr, &written, bytes_of(aad),
                          static_cast<int>(aad.size())) == 1;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + prefix.size());
  ok = ok && EVP_CipherUpdate(ctx.get(), dst, &written, bytes_of(body),
                              static_cast<int>(body.size())) == 1;
  // When opening, this is where a wrong tag shows. The body has already been decrypted into `out`
  // by then, so `out` must not leave the function unless this succeeds.
  ok = ok && EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) == 1;
  if (ok && seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, dst + body.size()) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> xchacha20poly1305_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plaintext,
                                                  std::string_view associated_data) {
  return xchacha_crypt(true, key, nonce, plaintext, associated_data);
}

std::optional<std::string> xchacha20poly1305_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed,
                                                  std::string_view associated_data) {
  return xchacha_crypt(false, key, nonce, sealed, associated_data);
}

std::optional<std::string> xchacha20poly1305_seal_after_nonce(std::string_view key,
                                                              std::string_view nonce,
                                                              std::string_view plaintext) {
  // The nonce goes in twice, as cipher input and as the prefix, so an empty plaintext gives 24 +
  // 16 = 40 bytes. To open the result, split off the first 24 bytes and pass them as the nonce.
  return xchacha_crypt(true, key, nonce, plaintext, {}, nonce);
}

std::optional<std::string> nacl_box_open_detached(std::string_view ciphertext, std::string_view tag,
                                                  std::string_view nonce,
                                                  std::string_view sender_public,
                                                  std::string_view receiver_secret) {
  // libsodium receives bare pointers and reads fixed lengths from them, so a short string would be
  // read past its end.
  if (!sodium_ready() || tag.size() != crypto_box_MACBYTES ||
      nonce.size() != crypto_box_NONCEBYTES || sender_public.size() != crypto_box_PUBLICKEYBYTES ||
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
