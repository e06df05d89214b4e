// Simplepush key handling and field sealing: personal keys stretched from the account password
// with Argon2id, organisation keys unwrapped with the integration secret (NaCl box), and
// texts and attachment contents sealed with XChaCha20-Poly1305.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tidewing::services {

// What one service object learns during its runs; kept in memory only, behind one lock that is
// taken only to read or store an entry.
struct SimplepushKeyCache {
  std::mutex mutex;
  std::optional<std::map<std::int64_t, std::string>> org_keys;  // version -> key
  std::optional<std::string> password_salt;
  std::map<std::string, std::pair<std::string, std::string>> derived;  // salt text -> (key, fp)
};

// A key to seal with and the task's "encryption" descriptor.
struct SimplepushKey {
  std::string key;  // 32 bytes
  bool personal = true;
  std::string fingerprint;   // personal keys
  std::int64_t version = 0;  // organisation keys
};
nlohmann::json simplepush_descriptor(const SimplepushKey& key);

// First 8 bytes of SHA-256 of the key, standard base64 (12 characters).
std::string simplepush_fingerprint(std::string_view key);
// The personal key for a salt text, from the cache or derived (and then cached).
Result<SimplepushKey> derive_simplepush_key(const std::optional<std::string>& password,
                                            SimplepushKeyCache& cache,
                                            const std::string& salt_text);
// Argon2id, then the one-block HKDF-Expand with "symmetric-key": the 32-byte key.
std::optional<std::string> stretch_simplepush_password(std::string_view password,
                                                       std::string_view salt_text);
// The organisation key table opened from a keys response; none when the opening fails.
std::optional<std::map<std::int64_t, std::string>> open_wrapped_keys(
    const std::optional<std::string>& integration_secret, const nlohmann::json& response);

std::optional<std::string> seal_simplepush_bytes(std::string_view bytes, std::string_view key,
                                                 const Env& env);
std::optional<std::string> seal_simplepush_text(std::string_view text, std::string_view key,
                                                const Env& env);

}  // namespace tidewing::services
