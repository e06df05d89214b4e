#include "base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewing {

namespace {

// The algorithm is fetched once per process and the context reused per thread: the one-shot
// EVP_Digest looks the algorithm up and allocates a context on every call, which costs more
// than hashing a short text.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  struct Free {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  static std::mutex mutex;
  static std::vector<std::pair<std::string, std::unique_ptr<EVP_MD, Free>>> table;
  std::lock_guard lock(mutex);
  for (const auto& [n, md] : table)
    if (n == name) return md ? md.get() : fallback;
  table.emplace_back(name, std::unique_ptr<EVP_MD, Free>(EVP_MD_fetch(nullptr, name, nullptr)));
  return table.back().second ? table.back().second.get() : fallback;
}

std::string evp_digest_parts(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  if (!ok) {
    std::string joined;
    for (const auto part : parts) joined.append(part);
    EVP_Digest(joined.data(), joined.size(), out, &len, md, nullptr);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string evp_digest(const EVP_MD* md, std::string_view data) {
  return evp_digest_parts(md, {data});
}

// RFC 2104 over the reused digest context: the one-shot HMAC() sets up a MAC object on every
// call, which dominates short messages such as the steps of a signing-key chain.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  unsigned char k[EVP_MAX_MD_SIZE * 2] = {};
  if (block > sizeof k) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  if (key.size() > block) {
    const std::string digest = evp_digest(md, key);
    std::memcpy(k, digest.data(), digest.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  char inner_pad[sizeof k], outer_pad[sizeof k];
  for (std::size_t i = 0; i < block; ++i) {
    inner_pad[i] = static_cast<char>(k[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  const std::string inner = evp_digest_parts(md, {std::string_view(inner_pad, block), message});
  return evp_digest_parts(md, {std::string_view(outer_pad, block), inner});
}

// --- MD5 (RFC 1321) ---------------------------------------------------------------------

constexpr std::uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::uint32_t kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline std::uint32_t rotl(std::uint32_t x, std::uint32_t c) { return (x << c) | (x >> (32 - c)); }

void md5_block(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t(block[i * 4]) | std::uint32_t(block[i * 4 + 1]) << 8 |
           std::uint32_t(block[i * 4 + 2]) << 16 | std::uint32_t(block[i * 4 + 3]) << 24;
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t next = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// --- SHA-256 (FIPS 180-4) -----------------------------------------------------------------
// Our own code, like MD5: the storage id of every target is a SHA-256 digest, and going through
// the TLS library for it would load and initialise that library in every run, plain-HTTP ones
// included. The inputs hashed are short (ids, checksums, icons, certificates).

constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline std::uint32_t rotr(std::uint32_t x, std::uint32_t c) { return (x >> c) | (x << (32 - c)); }

void sha256_block(std::uint32_t state[8], const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t(block[i * 4]) << 24 | std::uint32_t(block[i * 4 + 1]) << 16 |
           std::uint32_t(block[i * 4 + 2]) << 8 | std::uint32_t(block[i * 4 + 3]);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  // Written through a pointer into the sized result: appending character by character costs
  // more than the encoding itself.
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t n = 0; n < whole; ++n, src += 3, dst += 4) {
    const std::uint32_t v = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    const std::uint32_t v =
        std::uint32_t{src[0]} << 16 | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) dst[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) dst[2] = '=';
      dst[3] = '=';
    }
  }
  return out;
}

int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes unpadded base64 digits; rejects a length of 1 mod 4 and non-zero spare bits.
std::optional<std::string> b64_decode_digits(std::string_view digits, bool url) {
  if (digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : digits) {
    const int v = b64_value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string hex(std::string_view bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
  return out;
}

}  // namespace

std::string sha1_digest(std::string_view d) { return evp_digest(fetched("SHA1", EVP_sha1()), d); }
std::string sha224_digest(std::string_view d) {
  return evp_digest(fetched("SHA2-224", EVP_sha224()), d);
}
std::string sha256_digest(std::string_view data) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 64) {
    sha256_block(state, p);
    p += 64;
    n -= 64;
  }
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  const std::size_t tail_len = n + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i)
    tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  sha256_block(state, tail);
  if (tail_len == 128) sha256_block(state, tail + 64);
  std::string out(32, '\0');
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<char>(state[i] >> (24 - 8 * j));
  return out;
}
std::string sha384_digest(std::string_view d) {
  return evp_digest(fetched("SHA2-384", EVP_sha384()), d);
}
std::string sha512_digest(std::string_view d) {
  return evp_digest(fetched("SHA2-512", EVP_sha512()), d);
}

std::string blake2b512_digest(std::string_view d) {
  return evp_digest(fetched("BLAKE2B-512", EVP_blake2b512()), d);
}

struct HmacKey::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, Free>;
  const EVP_MD* md = nullptr;
  Ctx inner{EVP_MD_CTX_new()}, outer{EVP_MD_CTX_new()}, work{EVP_MD_CTX_new()};
};

HmacKey::HmacKey(HmacHash hash, std::string_view key) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.md = hash == HmacHash::Sha1     ? fetched("SHA1", EVP_sha1())
         : hash == HmacHash::Sha256 ? fetched("SHA2-256", EVP_sha256())
                                    : fetched("SHA2-512", EVP_sha512());
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(s.md));
  std::string k = key.size() > block ? evp_digest(s.md, key) : std::string(key);
  k.resize(block, '\0');
  std::string ipad(k), opad(k);
  for (std::size_t i = 0; i < block; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5c);
  }
  EVP_DigestInit_ex2(s.inner.get(), s.md, nullptr);
  EVP_DigestUpdate(s.inner.get(), ipad.data(), ipad.size());
  EVP_DigestInit_ex2(s.outer.get(), s.md, nullptr);
  EVP_DigestUpdate(s.outer.get(), opad.data(), opad.size());
}

HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;
HmacKey::~HmacKey() = default;

std::size_t HmacKey::size() const { return static_cast<std::size_t>(EVP_MD_get_size(state_->md)); }

std::string HmacKey::mac(std::string_view message) const {
  State& s = *state_;
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX_copy_ex(s.work.get(), s.inner.get());
  EVP_DigestUpdate(s.work.get(), message.data(), message.size());
  EVP_DigestFinal_ex(s.work.get(), inner, &len);
  EVP_MD_CTX_copy_ex(s.work.get(), s.outer.get());
  EVP_DigestUpdate(s.work.get(), inner, len);
  EVP_DigestFinal_ex(s.work.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha1(std::string_view k, std::string_view m) {
  return hmac(fetched("SHA1", EVP_sha1()), k, m);
}
std::string hmac_sha256(std::string_view k, std::string_view m) {
  return hmac(fetched("SHA2-256", EVP_sha256()), k, m);
}
std::string hmac_sha512(std::string_view k, std::string_view m) {
  return hmac(fetched("SHA2-512", EVP_sha512()), k, m);
}

std::string md5_digest(std::string_view data) {
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 64) {
    md5_block(state, p);
    p += 64;
    n -= 64;
  }
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  const std::size_t tail_len = n + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md5_block(state, tail);
  if (tail_len == 128) md5_block(state, tail + 64);
  std::string out(16, '\0');
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<char>(state[i] >> (8 * j));
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::string_view bytes) { return hex(bytes, "0123456789ABCDEF"); }

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kB64Std, true); }
std::string base64url_encode(std::string_view bytes) { return b64_encode(bytes, kB64Url, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  text = trim_ws(text);
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view digits = text.substr(0, text.size() - pad);
  if (digits.find('=') != std::string_view::npos) return std::nullopt;
  // With canonical padding the digits are 0, 2 or 3 mod 4 exactly as the pad count says.
  if ((digits.size() % 4 == 2 && pad != 2) || (digits.size() % 4 == 3 && pad != 1) ||
      (digits.size() % 4 == 0 && pad != 0))
    return std::nullopt;
  return b64_decode_digits(digits, false);
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  text = trim_ws(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return b64_decode_digits(text, true);
}

std::string uuid_v4_text(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace tidewing
