/*
 * Derives or unwraps the keys that Simplepush tasks are sealed with, then does the sealing. A
 * personal key comes from derive_simplepush_key, which looks in the shared cache by salt text and
 * otherwise stretches the password and stores the key with its fingerprint. Organisation keys come
 * out of open_wrapped_keys as a table from version to key. Either kind can go to the seal
 * functions, which refuse a key that is not 32 bytes long.
 */
#include "services/push/simplepush_keys.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/sealing.hpp"

namespace tidewing::services {

// Names the key without revealing it: a personal key by its fingerprint, an organisation key by
// its version number.
nlohmann::json simplepush_descriptor(const SimplepushKey& key) {
  if (key.personal) return {{"keyFingerprint", key.fingerprint}, {"type", "personal"}};
  return {{"type", "org"}, {"v", key.version}};
}

std::string simplepush_fingerprint(std::string_view key) {
  return base64_encode(sha256_digest(key).substr(0, 8));
}

std::optional<std::string> stretch_simplepush_password(std::string_view password,
                                                       std::string_view salt_text) {
  // Hashing first lets a salt text of any length, even an empty one, yield exactly 16 bytes of
  // salt.
  const std::string salt = sha256_digest(salt_text).substr(0, 16);
  const auto stretched = argon2id(password, salt, Argon2idParams{});
  if (!stretched) return std::nullopt;
  // The length counts the 13 characters of the label plus the block counter byte 0x01. The HMAC
  // output is 32 bytes, the size seal_simplepush_bytes demands.
  return hmac_sha256(*stretched, std::string_view("symmetric-key\x01", 14));
}

Result<SimplepushKey> derive_simplepush_key(const std::optional<std::string>& password,
                                            SimplepushKeyCache& cache,
                                            const std::string& salt_text) {
  {
    std::lock_guard lock(cache.mutex);
    // A hit is returned before the password is looked at. Entries are keyed by salt text alone, so
    // one cache must serve only one password.
    if (const auto found = cache.derived.find(salt_text); found != cache.derived.end())
      return SimplepushKey{found->second.first, true, found->second.second, 0};
  }
  const auto failed = [] {
    return std::unexpected(NotifyError::service("the Simplepush key could not be derived"));
  };
  if (!password) return failed();
  // Derived outside the lock: two targets may derive the same key, the later store wins.
  auto key = stretch_simplepush_password(*password, salt_text);
  if (!key) return failed();
  SimplepushKey out{std::move(*key), true, {}, 0};
  // Reads out.key because key was moved from on the line before.
  out.fingerprint = simplepush_fingerprint(out.key);
  std::lock_guard lock(cache.mutex);
  cache.derived[salt_text] = {out.key, out.fingerprint};
  return out;
}

namespace common_simplepush_keys {

std::optional<std::int64_t> key_version(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Refused because it would not fit the signed result: 9223372036854775808 is one past the
    // largest version.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_string()) return text_to_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace common_simplepush_keys

// A malformed response, such as an entry without a base64 blob, discards the whole table, while an
// entry with an unusable version, a short blob or a failed opening is just skipped. If a version
// appears twice, the later entry that opens wins.
std::optional<std::map<std::int64_t, std::string>> open_wrapped_keys(
    const std::optional<std::string>& integration_secret, const nlohmann::json& response) {
  if (!integration_secret || integration_secret->size() != 32 || !response.is_object())
    return std::nullopt;
  const auto admin = response.find("adminPubkeyB64");
  if (admin == response.end() || !admin->is_string()) return std::nullopt;
  const auto admin_key = base64_decode(admin->get_ref<const std::string&>());
  if (!admin_key || admin_key->size() != 32) return std::nullopt;
  const std::string secret_key = sha512_digest(*integration_secret).substr(0, 32);
  const auto wrapped = response.find("wrappedKeys");
  if (wrapped == response.end() || !wrapped->is_array()) return std::nullopt;
  std::map<std::int64_t, std::string> table;
  for (const auto& element : *wrapped) {
    if (!element.is_object()) return std::nullopt;
    const auto blob_text = element.find("blob");
    if (blob_text == element.end() || !blob_text->is_string()) return std::nullopt;
    const auto blob = base64_decode(blob_text->get_ref<const std::string&>());
    if (!blob) return std::nullopt;
    const auto version_it = element.find("version");
    if (version_it == element.end()) continue;
    const auto version = common_simplepush_keys::key_version(*version_it);
    // A blob holds a 24-byte nonce, a 16-byte tag and then the ciphertext, so a 72-byte blob
    // carries a 32-byte key. Below 40 bytes the substr calls could throw.
    if (!version || blob->size() < 40) continue;
    auto opened = nacl_box_open_detached(
        std::string_view(*blob).substr(40), std::string_view(*blob).substr(24, 16),
        std::string_view(*blob).substr(0, 24), *admin_key, secret_key);
    if (!opened) continue;
    table[*version] = std::move(*opened);
  }
  if (table.empty()) return std::nullopt;
  return table;
}

std::optional<std::string> seal_simplepush_bytes(std::string_view bytes, std::string_view key,
                                                 const Env& env) {
  if (key.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 24> nonce{};
  // Each call draws a new nonce, since repeating one under the same key would break the cipher's
  // protection.
  env.fill_random(nonce);
  const std::string_view nonce_text(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return xchacha20poly1305_seal_after_nonce(key, nonce_text, bytes);
}

std::optional<std::string> seal_simplepush_text(std::string_view text, std::string_view key,
                                                const Env& env) {
  auto sealed = seal_simplepush_bytes(text, key, env);
  if (!sealed) return std::nullopt;
  return base64_encode(*sealed);
}

}  // namespace tidewing::services
