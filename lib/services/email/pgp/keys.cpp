/*
 * Turns the mail settings, the storage folder and the Web Key Directory into OpenPGP key material
 * for signing and encrypting mail. A lookup first builds an ordered list of candidates, and the
 * first one that resolves within its size limit supplies the key text. That text, armored or
 * binary, passes through pgp_key_bytes before read_pgp_signer or public_packets walks its packets.
 * Key generation runs the other way: it builds the packet bodies, signs them and armors the
 * result. Buffers holding secret octets are wiped once used, so views into them must not outlive
 * the function that owns them.
 */
#include "services/email/pgp/keys.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "core/value_source.hpp"
#include "services/email/pgp/bigint.hpp"
#include "services/email/pgp/packets.hpp"

namespace tidewing::services {

namespace mail_pgp_keys {

constexpr std::string_view kKeysLog = "tidewing::services::_mail::pgp::keys";
constexpr std::string_view kNoAutocrypt =
    "PGP private key lacks an Autocrypt-compatible encryption subkey; omitting Autocrypt header";

constexpr std::string_view kUnparsable = "PGP Private Key file could not be parsed";
constexpr std::string_view kProtected =
    "PGP Private Key is passphrase-protected; Bellcry does not support passphrase-protected keys";
constexpr std::string_view kCannotSign = "PGP signing failed; key may lack Sign capability";

// The name completes the sentence, so callers pass a noun such as "RSA-1024" or a result of
// pgp_algorithm_name.
std::string unsupported_key(std::string_view name) {
  return fmt::format(
      "PGP Private Key is {}; tidewing signs with Ed25519 keys (GnuPG's EdDSA encoding) and RSA "
      "keys of 2048 to 8192 bits",
      name);
}

// The cast keeps octets from 0x80 up from turning negative where char is signed. The index is not
// checked, so callers test the size first.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Writes the lowest octets of the value, highest first: 0x0102 with 2 octets gives 01 02. Anything
// above the requested width is dropped.
void push_be(std::string& out, std::uint64_t value, int octets) {
  for (int shift = 8 * (octets - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string join_folder(const std::string& folder, std::string_view name) {
  return fmt::format("{}/{}", folder, name);
}

// The texts a candidate names in the folder: the whole address and its local part, each in
// lower case with the suffix, then the fixed names.
std::vector<std::string> folder_candidates(const std::string& folder, std::string_view address,
                                           std::string_view suffix,
                                           std::span<const std::string_view> fixed) {
  std::vector<std::string> out;
  if (!address.empty()) {
    const std::string lower = unicode_lower(address);
    // Without an "@", find returns npos and the local part is the whole text, so the same name is
    // merely listed twice.
    const std::string local = lower.substr(0, lower.find('@'));
    // Each stem is judged on its own: for "a@b/c" the full address is refused as a file name,
    // while the local part "a" still gives a candidate.
    for (const std::string& stem : {lower, local})
      if (auto name = pgp_address_file_name(stem, suffix))
        out.push_back(join_folder(folder, *name));
  }
  for (const auto name : fixed) out.push_back(join_folder(folder, name));
  return out;
}

// Tries the candidates in order and skips those that are refused, do not resolve or exceed the
// limit. An oversized file therefore does not end the search; the next candidate gets its turn.
std::optional<std::string> first_resolving(const SendContext& context,
                                           const std::vector<std::string>& candidates,
                                           std::uint64_t limit, bool private_key) {
  for (const std::string& candidate : candidates) {
    // Whatever was fetched for an http:// value is not used either.
    if (pgp_key_url_refused(candidate, private_key)) continue;
    auto text = value_or_file(context, candidate, limit);
    if (text && text->size() <= limit) return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace mail_pgp_keys

// The loop steps over packet headers until one fails to parse, and only a walk that ends exactly
// at the end of the text leaves rest empty. Armor begins with "-" (0x2D), whose top bit is clear,
// so it fails at the first octet and goes on to read_pgp_armor. Empty text comes back empty.
std::string pgp_key_bytes(std::string_view key_text) {
  // Binary key data may hold any bytes, a line like an armor header among them (in a user ID
  // or a signature): what reads whole as packets is taken as it is.
  std::string_view rest = key_text;
  while (const auto packet = parse_pgp_packet_header(rest)) rest = packet->rest;
  if (rest.empty()) return std::string(key_text);
  if (auto data = read_pgp_armor(key_text)) return std::move(*data);
  // Neither form fits: the text is handed on unchanged, and the packet parser of the caller
  // decides what to report.
  return std::string(key_text);
}

// No store, a store without a path and an empty path all mean the same to callers: there is no
// folder to search.
std::optional<std::string> pgp_storage_folder(const SendContext& context) {
  if (!context.store) return std::nullopt;
  const auto path = context.store->path();
  if (!path || path->empty()) return std::nullopt;
  return path->string();
}

std::optional<std::string> pgp_address_file_name(std::string_view text, std::string_view suffix) {
  if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  return fmt::format("{}{}", text, suffix);
}

std::vector<std::string> public_key_candidates(const Email& email, const SendContext& context,
                                               std::string_view address) {
  // A configured key is the only candidate. The folder is not searched even when that value fails
  // to resolve, and the same key serves whatever address is asked for.
  if (email.pgp_pub) return {*email.pgp_pub};
  const auto folder = pgp_storage_folder(context);
  if (!folder) return {};
  constexpr std::string_view kFixed[] = {"pgp-public.asc", "pgp-pub.asc", "public.asc", "pub.asc"};
  return mail_pgp_keys::folder_candidates(*folder, address, "-pub.asc", kFixed);
}

std::vector<std::string> private_key_candidates(const Email& email, const SendContext& context) {
  // As with the public key, an explicit setting replaces the folder search instead of preceding
  // it.
  if (email.pgp_prv) return {*email.pgp_prv};
  const auto folder = pgp_storage_folder(context);
  if (!folder) return {};
  constexpr std::string_view kFixed[] = {"pgp-private.asc", "pgp-prv.asc", "private.asc",
                                         "prv.asc"};
  // The address-based names come from the sender here, whereas public_key_candidates takes the
  // recipient's address.
  return mail_pgp_keys::folder_candidates(*folder, email.from_addr, "-prv.asc", kFixed);
}

std::optional<std::string> find_public_key_text(const Email& email, const SendContext& context,
                                                std::string_view address) {
  return mail_pgp_keys::first_resolving(context, public_key_candidates(email, context, address),
                                        kPgpPublicKeyLimit, false);
}

std::optional<std::string> find_private_key_text(const Email& email, const SendContext& context) {
  return mail_pgp_keys::first_resolving(context, private_key_candidates(email, context),
                                        kPgpPrivateKeyLimit, true);
}

std::optional<std::string> pgp_key_url_refused(std::string_view value, bool private_key) {
  const auto schema = url_schema(trim_text(value));
  if (!schema || *schema != "http") return std::nullopt;
  if (private_key)
    return std::string(
        "PGP Private Key is not fetched over http://: the private key would cross the network in "
        "the clear; give a file or an https:// URL");
  return std::string(
      "PGP Public Key is not fetched over http://: a key fetched in the clear can be replaced on "
      "the way; give a file or an https:// URL");
}

// Each source is consulted only when the one before it had nothing, and use_wkd guards both the
// cache and the directory. The result may be armored text or raw packets, so consumers need
// pgp_key_bytes to normalise it.
std::optional<std::string> recipient_public_key(const Email& email, const SendContext& context,
                                                std::string_view address) {
  if (auto text = find_public_key_text(email, context, address)) return text;
  if (!email.use_wkd) return std::nullopt;
  const std::string cache_key = wkd_cache_key(address);
  if (context.store) {
    if (const auto cached = context.store->get(cache_key)) {
      // A cache entry settles the lookup either way: one that is not a string, or does not decode,
      // yields no key and no directory fetch follows.
      if (!cached->is_string()) return std::nullopt;
      return base64_decode(cached->get<std::string>());
    }
  }
  const auto urls = wkd_urls(address);
  if (!urls) return std::nullopt;
  // The advanced URL is tried before the direct one. An absent, empty or oversized body moves on
  // to the next URL, and only an accepted body reaches the cache.
  for (const std::string& url : {urls->first, urls->second}) {
    const auto body = fetched_body(context, url);
    if (!body || body->empty() || body->size() > kWkdBodyLimit) continue;
    // Directory bodies are binary, while a JSON string has to be valid UTF-8, hence the base64
    // form that the cache branch above decodes. The entry is set to last 86400 seconds, one day.
    if (context.store)
      context.store->set(cache_key, base64_encode(*body), std::chrono::seconds(kWkdCacheSeconds));
    return std::string(*body);
  }
  return std::nullopt;
}

std::string wkd_cache_key(std::string_view address) {
  return "wkd_" + unicode_lower(trim_text(address));
}

std::string z_base32(std::string_view bytes) {
  constexpr std::string_view kAlphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
  std::string out;
  // Holds bits not yet written. At most 4 are pending when the next 8 arrive, so older bits
  // shifted out of the top of the 32-bit buffer have already been used.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  // Left-over bits are padded with zeros on the right to a full group. The single octet FF gives
  // index 31, then 111 padded to 11100 (28), so "9h". A 20-octet SHA-1 digest is 160 bits, exactly
  // 32 characters with nothing left over.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<std::pair<std::string, std::string>> wkd_urls(std::string_view address) {
  const std::string_view trimmed = trim_text(address);
  const auto at = trimmed.find('@');
  // Refuses an address with no "@", an empty local part or an empty domain. The split is at the
  // first "@".
  if (at == std::string_view::npos || at == 0 || at + 1 == trimmed.size()) return std::nullopt;
  const std::string_view local = trimmed.substr(0, at);
  const auto domain = hostname_check(unicode_lower(trimmed.substr(at + 1)));
  if (!domain) return std::nullopt;
  // The hash is taken from the lower-cased local part, while the query parameter keeps the
  // spelling of the address.
  const std::string hash = z_base32(sha1_digest(unicode_lower(local)));
  const std::string query = percent_encode(local, "/");
  // The advanced form uses the openpgpkey subdomain and repeats the domain in the path; the direct
  // form asks the mail domain itself.
  return std::pair{
      fmt::format("https://openpgpkey.{0}/.well-known/openpgpkey/{0}/hu/{1}?l={2}", *domain, hash,
                  query),
      fmt::format("https://{}/.well-known/openpgpkey/hu/{}?l={}", *domain, hash, query)};
}

// Both key packets, the user ID and the two signatures are built once and shared by the public and
// the private block. Either block therefore describes the same key with the same creation time and
// fingerprint.
std::optional<GeneratedKeys> generate_pgp_key(const Email& email, const SendContext& context) {
  const Env& env = *context.env;
  std::string seed(32, '\0'), x_secret(32, '\0');
  env.fill_random({reinterpret_cast<std::uint8_t*>(seed.data()), seed.size()});
  env.fill_random({reinterpret_cast<std::uint8_t*>(x_secret.data()), x_secret.size()});
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below it
  // is set. A first octet of FF becomes F8 and a last octet of FF becomes 7F. The set bit also
  // means the reversed secret never starts with a zero octet.
  x_secret[0] = static_cast<char>(mail_pgp_keys::byte_at(x_secret, 0) & 0xF8);
  x_secret[31] = static_cast<char>((mail_pgp_keys::byte_at(x_secret, 31) & 0x3F) | 0x40);
  // X25519 scalars are little-endian and OpenPGP integers are big-endian, so the subkey secret is
  // stored reversed. The Ed25519 seed is written in its own order.
  std::string reversed(x_secret.rbegin(), x_secret.rend());
  // Declared after the three strings, so it is destroyed before them and clears them on the early
  // returns as well.
  struct Wipe {
    std::string* items[3];
    ~Wipe() {
      for (std::string* item : items) wipe_bytes(*item);
    }
  } wipe{{&seed, &x_secret, &reversed}};

  auto ed25519 = Ed25519Key::from_seed(seed);
  const auto x_public = x25519_public_key(x_secret);
  if (!ed25519 || !x_public) return std::nullopt;

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  // The packet has four octets for the time. A clock before 1970 or beyond the 32-bit range is
  // pinned to FFFFFFFF instead of wrapping to an unrelated date.
  const std::uint32_t created =
      now < 0 || now > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(now);

  // Public fields of the primary key: version, creation time, algorithm, the curve OID behind its
  // length octet, then the point. The fingerprint and both signatures are computed over these
  // exact octets, so any change here changes the key's identity.
  std::string primary;
  primary.push_back(4);
  mail_pgp_keys::push_be(primary, created, 4);
  primary.push_back(22);
  primary.push_back(static_cast<char>(kEd25519Oid.size()));
  primary += kEd25519Oid;
  // The 0x40 prefix marks a point in the curve's native encoding. It also keeps leading zeros of
  // the point from being stripped as an MPI, so the value always has 33 octets, as read_pgp_signer
  // demands.
  write_pgp_mpi(primary, "\x40" + ed25519->public_key());

  std::string subkey;
  subkey.push_back(4);
  mail_pgp_keys::push_be(subkey, created, 4);
  subkey.push_back(18);
  subkey.push_back(static_cast<char>(kCurve25519Oid.size()));
  subkey += kCurve25519Oid;
  write_pgp_mpi(subkey, "\x40" + *x_public);
  // The first octet counts the three that follow. pgp_public_part_length relies on that count to
  // find the end of an ECDH key.
  subkey += std::string_view("\x03\x01\x08\x07", 4);

  PgpSigner signer;
  signer.algorithm = 22;
  signer.fingerprint = pgp_fingerprint(primary);
  // A version 4 key ID is the last 8 octets of the 20-octet fingerprint.
  signer.key_id = signer.fingerprint.substr(12);
  // The key moves into the signer only now, because its public half was still needed for the
  // primary packet above.
  signer.ed25519 = std::move(ed25519);

  const std::string user_id = fmt::format("{} <{}>", context.asset.app_id, email.from_addr);
  // A certification covers the primary key, then 0xB4, a four-octet length and the user ID.
  // Verifiers rebuild the same sequence, so neither order nor widths can change.
  std::string certified = pgp_fingerprint_input(primary);
  certified.push_back(static_cast<char>(0xB4));
  mail_pgp_keys::push_be(certified, user_id.size(), 4);
  certified += user_id;
  std::string self_subpackets;
  // Subpacket 27 holds the key flags, which pgp_key_flags reads back. The primary gets 0x03 and
  // the subkey below gets 0x0C, the bits autocrypt_header_value looks for.
  push_pgp_subpacket(self_subpackets, 27, "\x03");
  push_pgp_subpacket(self_subpackets, 11, "\x09");
  push_pgp_subpacket(self_subpackets, 21, "\x08");
  push_pgp_subpacket(self_subpackets, 22, "\x02");
  push_pgp_subpacket(self_subpackets, 30, "\x01");
  const auto self_signature = make_pgp_signature(signer, pgp_signature::kPositiveCertification,
                                                 self_subpackets, certified, created);

  std::string binding_subpackets;
  push_pgp_subpacket(binding_subpackets, 27, "\x0C");
  // The binding signature covers the primary key first and the subkey second, which ties the
  // subkey to this primary.
  const auto binding =
      make_pgp_signature(signer, pgp_signature::kSubkeyBinding, binding_subpackets,
                         pgp_fingerprint_input(primary) + pgp_fingerprint_input(subkey), created);
  if (!self_signature || !binding) return std::nullopt;

  const std::string user_id_packet = write_pgp_packet(pgp_tag::kUserId, user_id);
  // Signatures apply to what precedes them: the self-signature follows the user ID and the binding
  // follows the subkey. Both read_pgp_key_entries and autocrypt_header_value depend on this order.
  const std::string public_key = write_pgp_packet(pgp_tag::kPublicKey, primary) + user_id_packet +
                                 *self_signature +
                                 write_pgp_packet(pgp_tag::kPublicSubkey, subkey) + *binding;
  std::string secret_primary = pgp_secret_key_body(primary, seed);
  std::string secret_subkey = pgp_secret_key_body(subkey, reversed);
  // The signatures cover public fields only, so the same two packets are valid beside the secret
  // packets.
  std::string private_key = write_pgp_packet(pgp_tag::kSecretKey, secret_primary) + user_id_packet +
                            *self_signature +
                            write_pgp_packet(pgp_tag::kSecretSubkey, secret_subkey) + *binding;
  GeneratedKeys keys{email.from_addr, armor_pgp_block("PUBLIC KEY BLOCK", public_key),
                     armor_pgp_block("PRIVATE KEY BLOCK", private_key)};
  // These copies are outside the reach of the Wipe guard. The armored private key stays in the
  // returned value, and its handling is up to the caller.
  wipe_bytes(secret_primary);
  wipe_bytes(secret_subkey);
  wipe_bytes(private_key);
  return keys;
}

// The signing key

std::string der_length(std::size_t length) {
  std::string out;
  // Lengths below 128 take a single octet. Longer ones start with 0x80 plus the number of length
  // octets: 200 becomes 81 C8 and 1190 becomes 82 04 A6.
  if (length < 128) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFF) {
    out.push_back(static_cast<char>(0x81));
    mail_pgp_keys::push_be(out, length, 1);
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(0x82));
    mail_pgp_keys::push_be(out, length, 2);
  } else {
    out.push_back(static_cast<char>(0x84));
    mail_pgp_keys::push_be(out, length, 4);
  }
  return out;
}

namespace mail_pgp_keys {

// DER integers are signed and minimal. Leading zeros go, then one zero octet returns if the top
// bit is set, as the value would otherwise read as negative: 80 is written 02 02 00 80. An empty
// value becomes the integer zero, 02 01 00.
void push_der_integer(std::string& out, std::string_view value) {
  while (!value.empty() && value.front() == '\0') value.remove_prefix(1);
  std::string content;
  if (value.empty() || (byte_at(value, 0) & 0x80)) content.push_back('\0');
  content.append(value);
  out.push_back(0x02);
  out += der_length(content.size());
  out += content;
}

}  // namespace mail_pgp_keys

namespace mail_pgp_keys {

// One deleter serves both OpenSSL types. BN_clear_free zeroes the number before releasing it,
// which matters because these hold private values.
struct BnFree {
  void operator()(BIGNUM* value) const { BN_clear_free(value); }
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Allocates through OpenSSL's secure allocator and returns null when allocation or conversion
// fails, so callers test the result.
Bn secret_bn(std::string_view bytes) {
  Bn value(BN_secure_new());
  if (value && !BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), value.get()))
    value.reset();
  // This flag makes OpenSSL choose its constant-time routines for operations on the number.
  if (value) BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  return value;
}

// d mod (prime - 1) through OpenSSL's constant-time reduction, written in as many bytes as the
// prime; empty when it cannot be computed. d and the primes are secret: the schoolbook
// reduction of bigint.hpp would show them in its timing.
std::string private_exponent_mod(BN_CTX* context, std::string_view d, std::string_view prime) {
  const Bn exponent = secret_bn(d), modulus = secret_bn(prime);
  Bn remainder(BN_secure_new());
  // A prime of 1 would leave the modulus at 0 and a prime of 0 would make it negative; both are
  // refused before the division.
  if (!exponent || !modulus || !remainder || !BN_sub_word(modulus.get(), 1) ||
      BN_is_zero(modulus.get()) || BN_is_negative(modulus.get()))
    return {};
  BN_set_flags(remainder.get(), BN_FLG_CONSTTIME);
  if (!BN_mod(remainder.get(), exponent.get(), modulus.get(), context)) return {};
  // The remainder is smaller than the prime, so it fits this width; BN_bn2binpad fills the front
  // with zeros.
  std::string out(prime.size(), '\0');
  if (BN_bn2binpad(remainder.get(), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(out.size())) < 0)
    return {};
  return out;
}

}  // namespace mail_pgp_keys

// PKCS #1 wants the inverse of the second prime modulo the first, while OpenPGP's u is the inverse
// of p modulo q. Writing q first lets u be used unchanged, and the exponents must swap along with
// the primes. With p=3, q=11 and d=7: u is 4 since 3*4 = 12 = 1 mod 11, dq is 7 mod 10 = 7 and dp
// is 7 mod 2 = 1.
std::string rsa_private_key_der(std::string_view n, std::string_view e, std::string_view d,
                                std::string_view p, std::string_view q, std::string_view u) {
  const std::unique_ptr<BN_CTX, mail_pgp_keys::BnFree> bn_context(BN_CTX_secure_new());
  std::string dq, dp;
  if (bn_context) {
    dq = mail_pgp_keys::private_exponent_mod(bn_context.get(), d, q);
    dp = mail_pgp_keys::private_exponent_mod(bn_context.get(), d, p);
  }
  std::string content;
  // The empty value encodes as 0, the version number of a two-prime key.
  mail_pgp_keys::push_der_integer(content, "");
  mail_pgp_keys::push_der_integer(content, n);
  mail_pgp_keys::push_der_integer(content, e);
  mail_pgp_keys::push_der_integer(content, d);
  mail_pgp_keys::push_der_integer(content, q);
  mail_pgp_keys::push_der_integer(content, p);
  mail_pgp_keys::push_der_integer(content, dq);
  mail_pgp_keys::push_der_integer(content, dp);
  mail_pgp_keys::push_der_integer(content, u);
  wipe_bytes(dq);
  wipe_bytes(dp);
  std::string out;
  // 0x30 is the DER tag of a SEQUENCE. Its length has to be known first, which is why the integers
  // are gathered in content.
  out.push_back(0x30);
  out += der_length(content.size());
  out += content;
  wipe_bytes(content);
  return out;
}

// Only the first packet is read, so the signer is the primary key and subkeys are not considered.
// The secret fields are parsed only after the public fields and the protection octet pass.
std::expected<PgpSigner, std::string> read_pgp_signer(std::string_view key_text) {
  std::string bytes = pgp_key_bytes(key_text);
  // n, e, point and the secret values are views into bytes, so the buffer has to stay intact until
  // the function returns; this guard clears it on whichever path is taken.
  struct WipeOnExit {
    std::string& bytes;
    ~WipeOnExit() { wipe_bytes(bytes); }
  } wipe{bytes};
  const auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  const auto packet = parse_pgp_packet_header(bytes);
  // Six octets cover the version, the four-octet time and the algorithm, so reading index 5 below
  // stays in range.
  if (!packet || packet->tag != pgp_tag::kSecretKey || packet->body.size() < 6 ||
      mail_pgp_keys::byte_at(packet->body, 0) != 4)
    return fail(mail_pgp_keys::kUnparsable);
  const std::string_view body = packet->body;
  const int algorithm = mail_pgp_keys::byte_at(body, 5);
  std::size_t at = 6;
  std::string_view n, e, point;
  // These are the RSA ids that allow signing; id 2 is encryption-only and ends in the refusal
  // below.
  if (algorithm == 1 || algorithm == 3) {
    const auto n_value = read_pgp_mpi(body, at);
    const auto e_value = n_value ? read_pgp_mpi(body, at) : std::nullopt;
    if (!e_value) return fail(mail_pgp_keys::kUnparsable);
    n = *n_value;
    e = *e_value;
    // The size is counted from the modulus itself, so a 2047-bit modulus is refused as "RSA-2047"
    // although it fills 256 octets.
    const std::size_t bits = be_bit_length(n);
    if (bits < 2048 || bits > 8192)
      return fail(mail_pgp_keys::unsupported_key(fmt::format("RSA-{}", bits)));
  } else if (algorithm == 22 && at + 1 + kEd25519Oid.size() <= body.size() &&
             mail_pgp_keys::byte_at(body, at) == kEd25519Oid.size() &&
             body.substr(at + 1, kEd25519Oid.size()) == kEd25519Oid) {
    at += 1 + kEd25519Oid.size();
    const auto value = read_pgp_mpi(body, at);
    if (!value || value->size() != 33 || mail_pgp_keys::byte_at(*value, 0) != 0x40)
      return fail(mail_pgp_keys::kUnparsable);
    point = value->substr(1);
  } else {
    return fail(mail_pgp_keys::unsupported_key(pgp_algorithm_name(algorithm)));
  }
  // This slice has to end exactly where the public fields do, because the fingerprint is computed
  // over it.
  const std::string_view public_fields = body.substr(0, at);
  if (at >= body.size()) return fail(mail_pgp_keys::kUnparsable);
  // The octet after the public fields tells how the secret is protected; 0 means it is stored in
  // the clear.
  if (mail_pgp_keys::byte_at(body, at) != 0) return fail(mail_pgp_keys::kProtected);
  ++at;

  PgpSigner signer;
  signer.algorithm = static_cast<std::uint8_t>(algorithm);
  signer.fingerprint = pgp_fingerprint(public_fields);
  signer.key_id = signer.fingerprint.substr(12);
  if (algorithm == 22) {
    const auto secret = read_pgp_mpi(body, at);
    if (!secret || secret->size() > 32) return fail(mail_pgp_keys::kUnparsable);
    // An MPI drops leading zeros, so about one seed in 256 arrives short. A 31-octet value gets
    // one zero octet in front to restore the 32 octets of the seed.
    std::string seed(32 - secret->size(), '\0');
    seed.append(*secret);
    auto key = Ed25519Key::from_seed(seed);
    wipe_bytes(seed);
    // The public key derived from the seed has to equal the stored one; otherwise signatures would
    // not verify against the key that recipients hold.
    if (!key || key->public_key() != point) return fail(mail_pgp_keys::kCannotSign);
    signer.ed25519 = std::move(key);
    return signer;
  }
  // Filled in the packet's order d, p, q, u, the same order rsa_private_key_der takes them.
  std::string_view secrets[4];
  for (auto& value : secrets) {
    const auto read = read_pgp_mpi(body, at);
    if (!read) return fail(mail_pgp_keys::kUnparsable);
    value = *read;
  }
  std::string der = rsa_private_key_der(n, e, secrets[0], secrets[1], secrets[2], secrets[3]);
  auto key = RsaSigner::from_der(der, RsaKeyForm::Pkcs1);
  wipe_bytes(der);
  if (!key) return fail(mail_pgp_keys::kCannotSign);
  signer.rsa = PgpRsaKey{std::move(*key), be_bit_length(n)};
  return signer;
}

// The Autocrypt header

namespace mail_pgp_keys {

// Owns its body, because the buffer the packets are parsed from is wiped before public_packets
// returns.
struct PublicPacket {
  std::uint8_t tag;
  std::string body;
};

// Rewrites a private or public key text as public packets. Secret key tags become their public
// counterparts and the body is cut before the secret fields. User IDs and signatures are kept as
// they are, and other packet types are dropped. One unreadable packet rejects the whole key.
std::optional<std::vector<PublicPacket>> public_packets(std::string_view key_text) {
  std::string bytes = pgp_key_bytes(key_text);
  std::vector<PublicPacket> out;
  std::string_view rest = bytes;
  std::optional<std::vector<PublicPacket>> result;
  while (!rest.empty()) {
    const auto packet = parse_pgp_packet_header(rest);
    if (!packet) {
      wipe_bytes(bytes);
      return std::nullopt;
    }
    rest = packet->rest;
    switch (packet->tag) {
      case pgp_tag::kSecretKey:
      case pgp_tag::kPublicKey:
      case pgp_tag::kSecretSubkey:
      case pgp_tag::kPublicSubkey: {
        // The cut relies on knowing where the public fields end. For an unknown layout no length
        // comes back and the key is refused, as copying the body could carry secret octets along.
        const auto length = pgp_public_part_length(packet->body);
        if (!length) {
          wipe_bytes(bytes);
          return std::nullopt;
        }
        const bool primary =
            packet->tag == pgp_tag::kSecretKey || packet->tag == pgp_tag::kPublicKey;
        out.push_back({primary ? pgp_tag::kPublicKey : pgp_tag::kPublicSubkey,
                       std::string(packet->body.substr(0, *length))});
        break;
      }
      case pgp_tag::kUserId:
      case pgp_tag::kSignature:
        out.push_back({packet->tag, std::string(packet->body)});
        break;
      default:
        break;
    }
  }
  wipe_bytes(bytes);
  return out;
}

std::string write_packets(const std::vector<PublicPacket>& packets) {
  std::string out;
  for (const auto& packet : packets) out += write_pgp_packet(packet.tag, packet.body);
  return out;
}

}  // namespace mail_pgp_keys

std::optional<std::string> pgp_public_key_packets(std::string_view key_text) {
  const auto packets = mail_pgp_keys::public_packets(key_text);
  if (!packets) return std::nullopt;
  return mail_pgp_keys::write_packets(*packets);
}

std::optional<std::string> autocrypt_header_value(std::string_view key_text,
                                                  std::string_view address) {
  const auto omit = [] {
    log::debug(mail_pgp_keys::kKeysLog, "{}", mail_pgp_keys::kNoAutocrypt);
    return std::nullopt;
  };
  const auto packets = mail_pgp_keys::public_packets(key_text);
  if (!packets) return omit();
  std::size_t user_ids = 0, encryption_subkeys = 0;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const mail_pgp_keys::PublicPacket& packet = (*packets)[i];
    if (packet.tag == pgp_tag::kUserId) ++user_ids;
    // The signature type is the second octet, so a shorter body is passed over.
    if (packet.tag != pgp_tag::kSignature || packet.body.size() < 2) continue;
    const std::uint8_t type = mail_pgp_keys::byte_at(packet.body, 1);
    // Revocation signatures of a key, a subkey or a certification: one of them anywhere in the key
    // rules the header out.
    if (type == 0x20 || type == 0x28 || type == 0x30) return omit();
    // Only the signature directly behind a subkey counts, so further bindings of the same subkey
    // do not raise the count.
    if (type == pgp_signature::kSubkeyBinding && i > 0 &&
        (*packets)[i - 1].tag == pgp_tag::kPublicSubkey) {
      const auto flags = pgp_key_flags(packet.body);
      // Either of the two encryption bits, 0x04 or 0x08, is enough.
      if (flags && (*flags & 0x0C)) ++encryption_subkeys;
    }
  }
  if (user_ids != 1 || encryption_subkeys != 1) return omit();
  const std::string keydata = base64_encode(mail_pgp_keys::write_packets(*packets));
  std::string value = fmt::format("addr={}; prefer-encrypt=mutual; keydata=", address);
  // Folds the base64 at 76 characters, each continuation starting with CRLF and a space: 200
  // characters become pieces of 76, 76 and 48.
  for (std::size_t at = 0; at < keydata.size(); at += 76) {
    if (at > 0) value += "\r\n ";
    value.append(keydata, at, 76);
  }
  // The limit applies to the whole header, so the 11 characters of the name and separator count
  // too, leaving 10229 for the value including its folds.
  if (value.size() + std::string_view("Autocrypt: ").size() > 10240) {
    log::debug(mail_pgp_keys::kKeysLog, "Autocrypt header exceeds its 10240-byte limit; omitting");
    return std::nullopt;
  }
  return value;
}

}  // namespace tidewing::services
