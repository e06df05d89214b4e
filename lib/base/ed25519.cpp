/*
 * Builds an OpenSSL key from a raw seed, keeps the derived public key beside it and signs whole
 * messages; copies of an Ed25519Key share one EVP_PKEY through impl_, and the last of them frees
 * it.
 */
#include "base/ed25519.hpp"

#include <openssl/evp.h>

namespace tidewing {

struct Ed25519Key::Impl {
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_free accepts null, so an Impl whose key could not be made is destroyed the same way.
  ~Impl() { EVP_PKEY_free(key); }
};

std::optional<Ed25519Key> Ed25519Key::from_seed(std::string_view seed) {
  if (seed.size() != 32) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!impl->key) return std::nullopt;
  std::string public_key(32, '\0');
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(impl->key, reinterpret_cast<unsigned char*>(public_key.data()),
                                  &length) != 1 ||
      length != 32)
    return std::nullopt;
  Ed25519Key out;
  out.impl_ = std::move(impl);
  out.public_key_ = std::move(public_key);
  return out;
}

std::string Ed25519Key::sign(std::string_view message) const {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so the digest argument is null and the message goes in with one
  // call, without update steps. A failure gives an empty string, which callers must check for.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  signature.resize(length);
  return signature;
}

}  // namespace tidewing
