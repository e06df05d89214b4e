/*
 * Seals JSON values into the session's store and opens them again, with a key derived anew from
 * the URL's password on each call. vault_store writes an object holding a marker, a nonce and the
 * ciphertext, and vault_load tells such records from plain ones by the marker. Both must be given
 * the same store key for a record, because it takes part in the encryption.
 */
#include "services/matrix/e2ee/vault.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_vault_impl {

using nlohmann::json;

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// A sealed record that does not open: reported once, removed, and read as nothing.
std::nullopt_t vault_failure(MatrixSession& session, std::string_view key) {
  std::string text = fmt::format(
      "Matrix E2EE: the stored {} could not be decrypted (the URL's password or token "
      "changed?); starting over",
      key);
  log::warn(kVaultLog, "{}", text);
  warning_push(std::move(text));
  session.remove({std::string(key)});
  return std::nullopt;
}

std::optional<std::string> decoded_member(const json& record, std::string_view name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return base64_decode(it->get_ref<const std::string&>());
}

}  // namespace e2ee_vault_impl

using namespace e2ee_vault_impl;

std::optional<SecretBytes> vault_key(const MatrixSession& session) {
  if (!session.settings || !session.settings->password || session.settings->password->empty())
    return std::nullopt;
  return hkdf_sha256(*session.settings->password, kVaultSalt, "v1", 32);
}

bool vault_store(MatrixSession& session, std::string_view key, const json& value) {
  if (!session.store) return false;
  const auto vault = vault_key(session);
  if (!vault) {
    session.write(key, value);
    return true;
  }
  std::string nonce(kNonceBytes, '\0');
  // AES-GCM must not use a nonce twice under one key, so each write draws a new one.
  session.env->fill_random({reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()});
  std::string plain;
  try {
    plain = value.dump();
  } catch (const json::exception&) {
    return false;  // text that is not UTF-8 cannot be written as JSON
  }
  const auto sealed = aes_gcm_seal(vault->view(), nonce, plain, key);
  // Wiped before the result is checked, so a failed seal leaves no plaintext in this buffer
  // either.
  wipe_bytes(plain);
  if (!sealed) return false;
  session.write(key,
                json{{"sealed", 1}, {"n", base64_encode(nonce)}, {"c", base64_encode(*sealed)}});
  return true;
}

std::optional<json> vault_load(MatrixSession& session, std::string_view key) {
  auto stored = session.read(key);
  if (!stored || !json_truthy(*stored)) return std::nullopt;
  if (!stored->is_object() || !stored->contains("sealed")) {
    // The result is ignored: if sealing fails, the plain record stays and its value is still
    // returned.
    if (vault_key(session)) vault_store(session, key, *stored);
    return stored;
  }
  const auto vault = vault_key(session);
  // A sealed record without a secret in the URL counts as a failure too, so dropping the password
  // from the URL discards the stored state.
  if (!vault) return vault_failure(session, key);
  const auto nonce = decoded_member(*stored, "n");
  const auto sealed = decoded_member(*stored, "c");
  // Sealed data holds at least the 16-byte tag, even for an empty plaintext, so anything shorter
  // is rejected before decryption.
  if (!nonce || nonce->size() != kNonceBytes || !sealed || sealed->size() < kTagBytes)
    return vault_failure(session, key);
  auto plain = aes_gcm_open(vault->view(), *nonce, *sealed, key);
  if (!plain) return vault_failure(session, key);
  auto value = read_json(*plain);
  wipe_bytes(*plain);
  if (value.is_discarded()) return vault_failure(session, key);
  return value;
}

}  // namespace tidewing::services::matrix::e2ee
