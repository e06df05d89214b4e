/*
 * Wraps OpenSSL's P-256 keys for generation, import from raw parts, PKCS#8 export, ES256 signing
 * and ECDH key agreement. generate and from_parts each build a State, which the other methods of
 * the pair then work from. OpenSSL failures come back as nullopt, passed up from helpers that
 * return null or nullopt. A moved-from pair has no State, and its methods dereference it
 * unchecked, so such a pair may only be assigned to or destroyed.
 */
#include "base/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace tidewing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::optional<std::string> public_point_of(EVP_PKEY* key) {
  // An uncompressed point takes 65 bytes: the marker 0x04, then 32 bytes each of x and y. A
  // compressed point, 33 bytes starting with 0x02 or 0x03, fails the tests below.
  std::string out(65, '\0');
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      &size) != 1 ||
      size != 65 || out[0] != 0x04)
    return std::nullopt;
  return out;
}

// A key from parameters: the public point alone, or with the private scalar.
KeyPtr key_from_params(std::string_view point, std::string_view scalar) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (!build) return nullptr;
  BIGNUM* priv = nullptr;
  bool ok =
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (ok && !scalar.empty()) {
    // The scalar is read as a big-endian number. The builder keeps only a pointer to it until
    // OSSL_PARAM_BLD_to_param copies the value, so priv must not be freed before that call.
    priv = BN_bin2bn(bytes_of(scalar), static_cast<int>(scalar.size()), nullptr);
    ok = priv && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
  EVP_PKEY* key = nullptr;
  if (params) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
      EVP_PKEY_fromdata(ctx.get(), &key, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        params);
  }
  // Success and failure both arrive here, and each of these calls accepts null. BN_clear_free
  // wipes the private scalar before releasing its memory.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(priv);
  return KeyPtr(key);
}

// Key generation with a context kept per thread: fetching the key manager by name on every
// call costs more than the generation itself.
KeyPtr generate_key() {
  thread_local CtxPtr ctx = [] {
    CtxPtr made(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // A context that fails its setup becomes null. The initialiser runs once per thread, so later
    // calls on that thread return null as well.
    if (made && (EVP_PKEY_keygen_init(made.get()) != 1 ||
                 EVP_PKEY_CTX_set_group_name(made.get(), "prime256v1") != 1))
      made.reset();
    return made;
  }();
  if (!ctx) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return nullptr;
  return KeyPtr(key);
}

// A peer's public point as a key: the curve copied from a template key, then the point set
// (decoding it checks that it lies on the curve).
KeyPtr peer_key(std::string_view point) {
  // Made once for the whole process. Only its curve parameters are used:
  // EVP_PKEY_set1_encoded_public_key needs a key that already knows its group.
  static const KeyPtr tmpl = generate_key();
  if (!tmpl || point.size() != 65 || point[0] != 0x04) return nullptr;
  KeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_copy_parameters(key.get(), tmpl.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), bytes_of(point), point.size()) != 1)
    return nullptr;
  return key;
}

}  // namespace

// Keeps the encoded point beside the key, so public_key can return a reference without exporting
// the point on each call.
struct P256KeyPair::State {
  KeyPtr key;
  std::string public_key;
};

P256KeyPair::P256KeyPair(std::unique_ptr<State> state) : state_(std::move(state)) {}
P256KeyPair::P256KeyPair(P256KeyPair&&) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&&) noexcept = default;
// Defaulted here rather than where the class is declared, because destroying the State needs its
// full definition.
P256KeyPair::~P256KeyPair() = default;

std::optional<P256KeyPair> P256KeyPair::generate() {
  KeyPtr key = generate_key();
  if (!key) return std::nullopt;
  auto point = public_point_of(key.get());
  if (!point) return std::nullopt;
  auto state = std::make_unique<State>();
  state->key = std::move(key);
  state->public_key = std::move(*point);
  return P256KeyPair(std::move(state));
}

std::optional<P256KeyPair> P256KeyPair::from_parts(std::string_view scalar,
                                                   std::string_view point) {
  // The scalar has a fixed width, leading zeros included, so 31 bytes are refused. A scalar that
  // passes is also never empty, which makes key_from_params build a key pair and not a public key
  // alone.
  if (scalar.size() != 32) return std::nullopt;
  KeyPtr key = key_from_params(point, scalar);
  if (!key) return std::nullopt;
  // The point must be the scalar's: one multiplication by the generator.
  CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return std::nullopt;
  auto state = std::make_unique<State>();
  state->key = std::move(key);
  state->public_key = std::string(point);
  return P256KeyPair(std::move(state));
}

const std::string& P256KeyPair::public_key() const { return state_->public_key; }

std::optional<std::string> P256KeyPair::pkcs8_der() const {
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(state_->key.get(), EVP_PKEY_KEYPAIR,
                                                            "DER", "PrivateKeyInfo", nullptr);
  if (!encoder) return std::nullopt;
  // With a null pointer passed in, OSSL_ENCODER_to_data allocates the buffer itself, and the
  // caller has to free it.
  unsigned char* data = nullptr;
  std::size_t size = 0;
  const int ok = OSSL_ENCODER_to_data(encoder, &data, &size);
  OSSL_ENCODER_CTX_free(encoder);
  if (ok != 1 || !data) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(data), size);
  // The buffer holds the unencrypted private key, so it is wiped as it is freed. The returned
  // string holds the same secret.
  OPENSSL_clear_free(data, size);
  return out;
}

std::optional<std::string> P256KeyPair::sign_es256(std::string_view message) const {
  struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  struct MdTypeFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  // Fetched once: a lookup by name on every signature costs a fifth of the signature.
  static const std::unique_ptr<EVP_MD, MdTypeFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !sha256 ||
      EVP_DigestSignInit(ctx.get(), nullptr, sha256.get(), nullptr, state_->key.get()) != 1)
    return std::nullopt;
  // Room for the longest DER signature: 2 header bytes plus twice 2 + 33 make 72. EVP_DigestSign
  // takes size as the capacity and sets it to the length written, hence the resize.
  std::string der(80, '\0');
  std::size_t size = der.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     bytes_of(message), message.size()) != 1)
    return std::nullopt;
  der.resize(size);
  // ES256 uses the fixed 64-byte form, r then s, while OpenSSL produces DER of varying length.
  return ecdsa_der_to_raw(der);
}

std::optional<std::string> P256KeyPair::agree(std::string_view peer_point) const {
  KeyPtr peer = peer_key(peer_point);
  if (!peer) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->key.get(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      // Decoding the point checked that it is on the curve; P-256 has cofactor 1, so the
      // library's further check (a multiplication by the group order) adds nothing.
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1 || size != 32)
    return std::nullopt;
  // Receives the raw shared secret, the x coordinate of the common point at its full 32 bytes. No
  // key derivation is applied to it here.
  std::string out(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
      size != 32)
    return std::nullopt;
  return out;
}

// Walks the two integers in order and writes each as exactly 32 big-endian bytes, so a successful
// result has 64 bytes. It checks the encoding's structure only, not whether r and s are valid for
// a signature.
std::optional<std::string> ecdsa_der_to_raw(std::string_view der) {
  // SEQUENCE { INTEGER r, INTEGER s }, short lengths (a P-256 signature is at most 72 bytes).
  std::size_t pos = 0;
  // Does no bounds check of its own; each use comes after a test that the index lies inside der.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
  // The smallest accepted input is 8 bytes: the sequence header and two integers of one byte each.
  // A length byte of 0x44 (68) requires a total of 70 bytes.
  if (der.size() < 8 || byte(0) != 0x30 || byte(1) >= 0x80 || byte(1) + 2u != der.size())
    return std::nullopt;
  pos = 2;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    if (pos + 2 > der.size() || byte(pos) != 0x02 || byte(pos + 1) >= 0x80) return std::nullopt;
    std::size_t len = byte(pos + 1);
    pos += 2;
    if (len == 0 || pos + len > der.size()) return std::nullopt;
    // DER puts a zero byte before an integer whose top bit is set, so a 32-byte value can arrive
    // as 33 bytes. The loop below strips leading zeros but leaves at least one byte.
    std::string_view value = der.substr(pos, len);
    pos += len;
    while (value.size() > 1 && value[0] == '\0') value.remove_prefix(1);
    if (value.size() > 32) return std::nullopt;
    // Restores the fixed width: a 31-byte value gets one zero in front, a 32-byte value none.
    out.append(32 - value.size(), '\0');
    out.append(value);
  }
  // Bytes left after s, though counted in the sequence length, make the signature invalid.
  if (pos != der.size()) return std::nullopt;
  return out;
}

}  // namespace tidewing
