/*
 * Computes SHA, BLAKE2, HMAC and PBKDF2 through OpenSSL and MD5 with its own code, and turns bytes
 * into hex, base64 and UUID text. The OpenSSL digests share a process-wide algorithm table and one
 * context per thread. The one-shot HMAC functions and HmacKey share a builder of keyed contexts,
 * which HmacKey runs once and then copies for each message. Decoders answer none for malformed
 * text, while a failed HMAC or PBKDF2 gives an empty string. PEM decoding strips the armour and
 * passes the rest to the strict base64 decoder.
 */
#include "base/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/parse.hpp"
#include "base/utf8.hpp"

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
  // The algorithms are held by pointer, so those handed out earlier stay valid when the vector
  // grows. Entries are never removed.
  static std::vector<std::pair<std::string, std::unique_ptr<EVP_MD, Free>>> table;
  std::lock_guard lock(mutex);
  // A failed fetch is stored as null and answered with the fallback from then on, so it is not
  // tried again on each call.
  for (const auto& [n, md] : table)
    if (n == name) return md ? md.get() : fallback;
  table.emplace_back(name, std::unique_ptr<EVP_MD, Free>(EVP_MD_fetch(nullptr, name, nullptr)));
  return table.back().second ? table.back().second.get() : fallback;
}

std::string evp_digest(const EVP_MD* md, std::string_view data) {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // Starting a new digest resets the context, so whatever an earlier call left in it does not
  // matter.
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If any step on the reused context fails, the one-shot call below computes the digest from the
  // start, overwriting `out` and `len`.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// OpenSSL's HMAC, fetched once per process. A context keyed for one hash and key; null when
// the library refuses it.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

MacCtx keyed_hmac(const char* digest_name, std::string_view key) {
  struct Free {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  };
  static const std::unique_ptr<EVP_MAC, Free> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(hmac.get()));
  // The parameters point at the digest name instead of copying it, so it must stay alive until the
  // init call below. Length 0 tells the library to measure the string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1) return nullptr;
  return ctx;
}

// Uses the context up: after the final call it would have to be initialised again. A null context
// or a library failure gives an empty string, which no real MAC can be.
std::string mac_of(EVP_MAC_CTX* ctx, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      EVP_MAC_final(ctx, out, &len, sizeof out) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac(const char* digest_name, std::string_view key, std::string_view message) {
  // The temporary context lives until the end of this statement, long enough for mac_of to return
  // its own copy of the bytes.
  return mac_of(keyed_hmac(digest_name, key).get(), message);
}

const char* digest_name(HmacHash hash) {
  // A hash other than the first two falls through to SHA-512, so a new enumerator needs its own
  // case here and in HmacKey's size.
  return hash == HmacHash::Sha1 ? "SHA1" : hash == HmacHash::Sha256 ? "SHA2-256" : "SHA2-512";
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
// One row of 16 shift counts per round. They range from 4 to 23, which keeps both shifts in rotl
// below 32.
constexpr std::uint32_t kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// `c` must be 1 to 31: with 0 the right shift would be by the full 32 bits, which is undefined.
inline std::uint32_t rotl(std::uint32_t x, std::uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Mixes one 64-byte block into the running state, so blocks must be passed in message order.
void md5_block(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t m[16];
  // Builds little-endian words byte by byte, which works on hosts of either byte order and for
  // unaligned input.
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t(block[i * 4]) | std::uint32_t(block[i * 4 + 1]) << 8 |
           std::uint32_t(block[i * 4 + 2]) << 16 | std::uint32_t(block[i * 4 + 3]) << 24;
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Four rounds of 16 steps, each with its own mixing function `f` and its own order `g` of
  // reading the words. Round two starts at word (5 * 16 + 1) % 16 = 1 and goes on with 6, 11 and
  // 0.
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
    // `f` came from the values before the shift, and `b` still holds its old value here because it
    // is the last to change. Sums wrap modulo 2^32, as MD5 requires.
    b = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = next;
  }
  // Adds the result to the state the block started from instead of replacing it; this is what
  // chains the blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the last two characters, which need no escaping in URLs
// and file names.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  // Written through a pointer into the sized result: appending character by character costs
  // more than the encoding itself.
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() % 3;
  // Four input bytes make one whole group and a rest of 1: 8 characters with padding, 6 without.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t n = 0; n < whole; ++n, src += 3, dst += 4) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22, 5, 46 and so
    // "TWFu".
    const std::uint32_t v = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    // Absent bytes count as zero, so the spare bits of the last digit are zero, as the decoder
    // below demands.
    const std::uint32_t v =
        std::uint32_t{src[0]} << 16 | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) dst[2] = alphabet[(v >> 6) & 63];
    // "M" becomes "TQ==" and "Ma" becomes "TWE="; without padding they end at "TQ" and "TWE".
    if (pad) {
      if (rest == 1) dst[2] = '=';
      dst[3] = '=';
    }
  }
  return out;
}

// Returns -1 for characters outside the chosen alphabet, '=' included, so padding must be removed
// before decoding.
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
  // Counts the low bits of `acc` not yet written out. Older bits may remain above them and finally
  // shift off the top; masking with 0xFF keeps them out of the output.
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
  // "TQ" leaves four spare zero bits and decodes to "M"; "TR" would give the same byte with a
  // spare bit set and is refused, so each byte string has a single accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex(std::string_view bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  // The unsigned type matters: a negative char would index before the digit table.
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
std::string sha256_digest(std::string_view d) {
  return evp_digest(fetched("SHA2-256", EVP_sha256()), d);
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
  std::size_t size = 0;
  MacCtx keyed;
};

// Does not report a failed setup: the context is then null, size() still answers, and mac()
// returns an empty string.
HmacKey::HmacKey(HmacHash hash, std::string_view key) : state_(std::make_unique<State>()) {
  // The digest lengths in bytes, which are also the lengths of the MACs.
  state_->size = hash == HmacHash::Sha1 ? 20 : hash == HmacHash::Sha256 ? 32 : 64;
  state_->keyed = keyed_hmac(digest_name(hash), key);
}

HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;
HmacKey::~HmacKey() = default;

std::size_t HmacKey::size() const { return state_->size; }

std::string HmacKey::mac(std::string_view message) const {
  // The keyed context is copied for each message: the key is set up once.
  const MacCtx work(state_->keyed ? EVP_MAC_CTX_dup(state_->keyed.get()) : nullptr);
  return mac_of(work.get(), message);
}

std::string hmac_sha1(std::string_view k, std::string_view m) { return hmac("SHA1", k, m); }
std::string hmac_sha256(std::string_view k, std::string_view m) { return hmac("SHA2-256", k, m); }
std::string hmac_sha512(std::string_view k, std::string_view m) { return hmac("SHA2-512", k, m); }

std::string pbkdf2_hmac(HmacHash hash, std::string_view password, std::string_view salt,
                        std::uint32_t iterations, std::size_t length) {
  // With no fallback given, an algorithm that cannot be fetched shows up as null and is refused in
  // the next check.
  const EVP_MD* md = fetched(digest_name(hash), nullptr);
  // The library takes these values as int, so larger ones are refused instead of being narrowed.
  // Zero iterations would derive nothing.
  if (!md || iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX || length > INT_MAX)
    return {};
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}

// Hashes the whole blocks straight from the input, then the remainder with its padding from a
// local buffer.
std::string md5_digest(std::string_view data) {
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 64) {
    md5_block(state, p);
    p += 64;
    n -= 64;
  }
  // Zero-filled, so the gap between the 0x80 marker and the length needs no further writing. It
  // has room for two blocks.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  // The marker and the 8-byte length must fit after the remainder: 55 bytes left make exactly 64,
  // while 56 make 65 and need a second block.
  const std::size_t tail_len = n + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The message length in bits, lowest byte first, fills the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md5_block(state, tail);
  if (tail_len == 128) md5_block(state, tail + 64);
  std::string out(16, '\0');
  // Writes each state word lowest byte first, matching how the input words were read.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<char>(state[i] >> (8 * j));
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::string_view bytes) { return hex(bytes, "0123456789ABCDEF"); }

// Accepts both letter cases, even mixed. Empty text gives an empty string, not none.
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

// Takes the standard alphabet with full padding, and ignores ASCII whitespace around the text but
// not within it.
std::optional<std::string> base64_decode(std::string_view text) {
  text = utf8::trim_ascii(text);
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view digits = text.substr(0, text.size() - pad);
  // At most two '=' were counted as padding, so a third one, or one in the middle, is still among
  // the digits and is caught here.
  if (digits.find('=') != std::string_view::npos) return std::nullopt;
  // With canonical padding the digits are 0, 2 or 3 mod 4 exactly as the pad count says.
  if ((digits.size() % 4 == 2 && pad != 2) || (digits.size() % 4 == 3 && pad != 1) ||
      (digits.size() % 4 == 0 && pad != 0))
    return std::nullopt;
  return b64_decode_digits(digits, false);
}

// Reads the URL alphabet, so '+' and '/' are refused. Despite the name, trailing '=' is tolerated
// in any number.
std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  text = utf8::trim_ascii(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return b64_decode_digits(text, true);
}

// Returns the label and decoded bytes of the first block in the text; anything before or after
// that block is ignored.
std::optional<std::pair<std::string, std::string>> pem_body(std::string_view text) {
  const auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  // 11 is the length of the opening marker with its trailing space; the 5 added further down skips
  // the closing dashes.
  const auto label_start = begin + 11;
  const auto label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return std::nullopt;
  const std::string label(trim_text(text.substr(label_start, label_end - label_start)));
  const auto body_start = label_end + 5;
  // The end marker must carry the same label, so the END line of another kind of block does not
  // close this one.
  const auto end = text.find(fmt::format("-----END {}-----", label), body_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  // Line breaks and spaces are dropped because the decoder refuses them inside the text. Header
  // lines are not skipped: their ':' is no base64 digit and makes the whole block fail.
  for (char c : text.substr(body_start, end - body_start))
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  auto decoded = base64_decode(body);
  if (!decoded) return std::nullopt;
  return std::make_pair(label, std::move(*decoded));
}

// Formats the caller's 16 bytes, whose randomness is up to the caller. Just six bits are
// overridden; the other 122 pass through.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, 10: 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), 16));
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace tidewing
