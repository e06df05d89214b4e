/*
 * Holds a device's long-term keys, builds the signed body that publishes them, and encrypts a room
 * key separately for each receiving device. The account is loaded or created first;
 * device_keys_published then tells whether an upload is needed, keys_upload_body builds it, and
 * record_keys_upload_outcome takes the answer. Building the body may add a fallback key to the
 * account in memory, so the same account object has to reach the recording step. For sharing,
 * share_room_key picks each device's claimed key, checks its signature, and wraps the plaintext in
 * a pre-key message. The published state lives in the session's store, tied to the user, device
 * and both public keys.
 */
#include "services/matrix/e2ee/olm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "services/matrix/e2ee/vault.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_olm_impl {

using nlohmann::json;

// Leads both the inner message and the pre-key message around it.
constexpr std::uint8_t kOlmVersion = 0x03;
// The HMAC is cut from 32 bytes to its first 8 before it is appended.
constexpr std::size_t kOlmMacBytes = 8;

// Gives a pointer into `object`, so the result must not outlive it or a change to that member.
// Null covers a non-object, an absent member and a member that is not a text, which lets callers
// pass unchecked JSON.
const std::string* string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The stored fallback key, when its id is a text and its secret reads.
std::optional<FallbackKey> stored_fallback(const std::optional<json>& fallback) {
  if (!fallback || !fallback->is_object()) return std::nullopt;
  const auto* id = string_member(*fallback, "id");
  const auto* sk = string_member(*fallback, "sk");
  if (!id || !sk) return std::nullopt;
  auto secret = x25519_secret_from_b64(*sk);
  if (!secret) return std::nullopt;
  return FallbackKey{*id, std::move(*secret)};
}

}  // namespace e2ee_olm_impl

using namespace e2ee_olm_impl;

// The public key is worked out from the member `ik`, not from `identity`, which has been moved
// from by then. This relies on `ik` being declared before `identity_public_`, since members are
// initialised in declaration order.
OlmAccount::OlmAccount(SecretBytes identity, Ed25519KeyPair signing, std::optional<json> fallback)
    : ik(std::move(identity)),
      sk(std::move(signing)),
      fallback_otk(std::move(fallback)),
      identity_public_(x25519_public_key_of(ik)) {}

// The fallback secret sits in a JSON text, which does not clear itself as SecretBytes does, so it
// is wiped by hand. After a move the optional still holds a value, but a null one, hence the
// object check.
OlmAccount::~OlmAccount() {
  if (fallback_otk && fallback_otk->is_object()) {
    const auto it = fallback_otk->find("sk");
    if (it != fallback_otk->end() && it->is_string()) wipe_bytes(it->get_ref<std::string&>());
  }
}

OlmAccount new_olm_account(const Env& env) {
  return OlmAccount(SecretBytes::random(env, 32), new_ed25519_key(env));
}

// The first member that does not read decides the error text. The fallback key is taken over
// unchecked: a malformed one does not fail the account, and ensure_fallback_key replaces it later.
std::expected<OlmAccount, std::string> olm_account_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("account is not an object"));
  const auto* ik = string_member(value, "ik");
  if (!ik) return std::unexpected(std::string("missing ik"));
  auto identity = x25519_secret_from_b64(*ik);
  if (!identity) return std::unexpected(identity.error().message);
  const auto* sk = string_member(value, "sk");
  if (!sk) return std::unexpected(std::string("missing sk"));
  auto signing = ed25519_from_b64_seed(*sk);
  if (!signing) return std::unexpected(signing.error().message);
  std::optional<json> fallback;
  if (const auto it = value.find("fallback_otk"); it != value.end() && !it->is_null())
    fallback = *it;
  return OlmAccount(std::move(*identity), std::move(*signing), std::move(fallback));
}

// The result holds both secrets as readable base64, so it belongs in the vault only. An absent
// fallback key is written as null, which olm_account_from_json reads back as absent.
json olm_account_to_json(const OlmAccount& account) {
  return json{{"ik", unpadded_base64_encode(account.ik.view())},
              {"sk", unpadded_base64_encode(account.sk.seed().view())},
              {"fallback_otk", account.fallback_otk.value_or(json(nullptr))}};
}

std::string device_binding_text(const std::optional<std::string>& user_id,
                                const std::optional<std::string>& device_id,
                                const OlmAccount* account) {
  if (!account) return {};
  // An absent id leaves its place empty but keeps the separator: user "@a:b" without a device
  // gives "@a:b||" followed by the two keys.
  return fmt::format("{}|{}|{}|{}", user_id.value_or(""), device_id.value_or(""),
                     account->curve25519_b64(), account->ed25519_b64());
}

OlmAccount load_or_create_olm_account(MatrixSession& session) {
  if (const auto stored = vault_load(session, kAccountKey)) {
    // A stored account that does not parse is treated like a missing one and overwritten below.
    // The new keys change the binding text, so device_keys_published then asks for a fresh upload.
    if (auto account = olm_account_from_json(*stored)) return std::move(*account);
  }
  OlmAccount account = new_olm_account(*session.env);
  vault_store(session, kAccountKey, olm_account_to_json(account));
  return account;
}

bool device_keys_published(MatrixSession& session, const OlmAccount& account) {
  const auto binding = session.read(kDeviceBindingKey);
  const std::string expected = device_binding_text(session.user_id, session.device_id, &account);
  // A missing binding counts as a different one. Only the mark is removed here; the old binding
  // stays until record_keys_uploaded replaces it.
  if (!binding || !binding->is_string() || binding->get_ref<const std::string&>() != expected) {
    session.remove({std::string(kKeysUploadedKey)});
    return false;
  }
  const auto uploaded = session.read(kKeysUploadedKey);
  return uploaded && json_truthy(*uploaded);
}

void record_keys_uploaded(MatrixSession& session, const OlmAccount& account) {
  // The account is stored again because ensure_fallback_key may have added a fallback key since it
  // was loaded.
  vault_store(session, kAccountKey, olm_account_to_json(account));
  session.write(kKeysUploadedKey, true);
  // Written after the mark: while the binding is still absent or differs, device_keys_published
  // answers false whatever the mark says.
  session.write(kDeviceBindingKey,
                device_binding_text(session.user_id, session.device_id, &account));
}

bool record_keys_upload_outcome(MatrixSession& session, const OlmAccount& account,
                                const MatrixResponse& outcome) {
  if (outcome.ok) {
    record_keys_uploaded(session, account);
    return true;
  }
  std::string text = "Matrix E2EE: device key upload failed.";
  // Logged before the text is moved into the warnings.
  log::warn(kFlowLog, "{}", text);
  warning_push(std::move(text));
  session.e2ee_failure = label_error(
      failure_with_context(outcome, "Matrix E2EE device key upload failed"), "key upload");
  return false;
}

// `object` must be a JSON object, as erasing by key throws on other types. Signatures already
// present are kept and the new one is added beside them.
void add_signature(json& object, const Ed25519KeyPair& key, std::string_view user_id,
                   std::string_view device_id) {
  // Members are removed from a copy, so an "unsigned" member stays in `object` although the
  // signature does not cover it.
  json unsigned_form = object;
  unsigned_form.erase("signatures");
  unsigned_form.erase("unsigned");
  const std::string signature = unpadded_base64_encode(key.sign(canonical_json(unsigned_form)));
  object["signatures"][std::string(user_id)][fmt::format("ed25519:{}", device_id)] = signature;
}

json signed_device_keys(const OlmAccount& account, std::string_view user_id,
                        std::string_view device_id) {
  json keys{
      {"algorithms", json::array({kOlmAlgorithm, kMegolmAlgorithm})},
      {"device_id", device_id},
      {"keys",
       {{fmt::format("curve25519:{}", device_id), account.curve25519_b64()},
        {fmt::format("ed25519:{}", device_id), account.ed25519_b64()}}},
      {"user_id", user_id},
  };
  // Signing comes last because the signature covers the members as they stand; a later change to
  // any of them would invalidate it.
  add_signature(keys, account.sk, user_id, device_id);
  return keys;
}

FallbackKey ensure_fallback_key(OlmAccount& account, const Env& env) {
  // Reusing the stored key keeps the published id and secret stable across repeated uploads.
  if (auto stored = stored_fallback(account.fallback_otk)) return std::move(*stored);
  std::string id = env.random_uuid();
  std::erase(id, '-');
  // The id is the first 10 characters once the hyphens are gone: "1b4e28ba-2fa1-..." becomes
  // "1b4e28ba2f".
  id = id.size() >= 10 ? id.substr(0, 10) : std::string();
  FallbackKey fresh{std::move(id), SecretBytes::random(env, 32)};
  // Changes the account in memory only; the new secret lasts only if the account is stored
  // afterwards.
  account.fallback_otk =
      json{{"id", fresh.id}, {"sk", unpadded_base64_encode(fresh.secret.view())}};
  return fresh;
}

json keys_upload_body(OlmAccount& account, const Env& env, std::string_view user_id,
                      std::string_view device_id) {
  const FallbackKey fallback = ensure_fallback_key(account, env);
  // Only the public half goes into the body; the secret stays in the account. The signature is
  // made by the account's Ed25519 key, as for the device keys.
  json key{{"key", unpadded_base64_encode(x25519_public_key_of(fallback.secret))}};
  add_signature(key, account.sk, user_id, device_id);
  return json{{"device_keys", signed_device_keys(account, user_id, device_id)},
              {"fallback_keys", {{fmt::format("signed_curve25519:{}", fallback.id), key}}}};
}

CryptoResult<std::string> olm_prekey_message(const OlmAccount& account,
                                             std::string_view one_time_key,
                                             std::string_view identity_key,
                                             std::string_view plaintext, const Env& env) {
  // A fresh key per call makes each message its own session. Its public half is sent twice, in the
  // inner message and in the pre-key message around it.
  const SecretBytes ephemeral = SecretBytes::random(env, 32);
  const std::string base_key = x25519_public_key_of(ephemeral);
  // Triple Diffie-Hellman: ours with their one-time key, the ephemeral key with their
  // identity key, the ephemeral key with their one-time key.
  std::string shared;
  // The order of the three results matters: they are joined into 96 bytes and fed to HKDF, so the
  // receiver must join them the same way to reach the same keys.
  for (const auto& [secret, peer] :
       {std::pair{&account.ik, one_time_key}, std::pair{&ephemeral, identity_key},
        std::pair{&ephemeral, one_time_key}}) {
    auto part = x25519_shared_secret(*secret, peer);
    if (!part) {
      // The parts gathered so far are secret, and a plain string would release them without
      // clearing.
      wipe_bytes(shared);
      return std::unexpected(part.error());
    }
    shared.append(part->view());
  }
  const SecretBytes secret(std::move(shared));
  const SecretBytes root = hkdf_sha256(secret.view(), std::nullopt, "OLM_ROOT", 64);
  // Of the 64 derived bytes, 0-31 are the root key and 32-63 the chain key. The root key is not
  // used further, since the session carries one message.
  const SecretBytes chain_key = SecretBytes::copy_of(root.view().substr(32));
  const SecretBytes message_key(e2ee_hmac_sha256(chain_key.view(), std::string_view("\x01", 1)));
  // 80 bytes split into a 32-byte AES key, a 32-byte HMAC key and a 16-byte IV.
  const MessageKeys keys =
      split_message_keys(hkdf_sha256(message_key.view(), std::nullopt, "OLM_KEYS", 80));

  std::string message(1, static_cast<char>(kOlmVersion));
  message += pb_bytes_field(1, base_key);
  // The chain index, 0 for the first message of a chain.
  message += pb_varint_field(2, 0);
  // Padding always adds 1 to 16 bytes, so a 100-byte plaintext gives 112 bytes of ciphertext and a
  // 96-byte one also gives 112.
  message += pb_bytes_field(4, aes256_cbc_encrypt(keys.aes_key.view(), keys.iv.view(), plaintext));
  // The HMAC covers the version byte and all three fields, so it is computed after they are in
  // place. Adding or reordering a field below this point would break the check at the receiver.
  message += e2ee_hmac_sha256(keys.hmac_key.view(), message).substr(0, kOlmMacBytes);

  std::string prekey(1, static_cast<char>(kOlmVersion));
  // The one-time key tells the receiver which of its secrets to use; with the base key and our
  // identity key it can repeat the three agreements. The inner message goes in complete with its
  // MAC, and this outer layer adds none.
  prekey += pb_bytes_field(1, one_time_key);
  prekey += pb_bytes_field(2, base_key);
  prekey += pb_bytes_field(3, account.identity_public());
  prekey += pb_bytes_field(4, message);
  return prekey;
}

// `device_ed25519` should come from the known device table, not from the claim answer, or the
// signature would prove nothing about the device.
bool verify_one_time_key(const json& key_object, std::string_view user_id,
                         std::string_view device_id, std::string_view device_ed25519) {
  if (!key_object.is_object()) return false;
  const auto signatures = key_object.find("signatures");
  if (signatures == key_object.end() || !signatures->is_object()) return false;
  const auto by_user = signatures->find(user_id);
  if (by_user == signatures->end()) return false;
  // Also covers a `by_user` that is not an object, since string_member gives null for it.
  const auto* signature = string_member(*by_user, fmt::format("ed25519:{}", device_id));
  if (!signature) return false;
  json unsigned_form = key_object;
  unsigned_form.erase("signatures");
  return ed25519_verify(device_ed25519, canonical_json(unsigned_form), *signature);
}

ClaimedKey claimed_one_time_key(const json& claim_answer, const std::string& user_id,
                                const std::string& device_id, std::string_view device_ed25519) {
  const json* keys = nullptr;
  if (claim_answer.is_object()) {
    const auto all = claim_answer.find("one_time_keys");
    if (all != claim_answer.end() && all->is_object()) {
      const auto user = all->find(user_id);
      if (user != all->end() && user->is_object()) {
        const auto device = user->find(device_id);
        // Points into `claim_answer`, which outlives its use here. A wrong shape at any level
        // leaves it null and the state Missing.
        if (device != user->end() && device->is_object()) keys = &*device;
      }
    }
  }
  if (!keys) return {};
  for (const auto& [key_id, key_object] : keys->items()) {
    if (!key_id.starts_with("signed_curve25519:")) continue;
    // The first matching key decides: after a bad signature no later key is tried.
    if (!verify_one_time_key(key_object, user_id, device_id, device_ed25519))
      return {ClaimedKeyState::BadSignature, {}};
    const auto* key = string_member(key_object, "key");
    // A signed object without a text "key" still counts as Usable, with an empty key. Building the
    // message then fails in share_room_key, so the device is skipped there.
    return {ClaimedKeyState::Usable, key ? *key : std::string()};
  }
  return {};
}

// Names both users and both signing keys inside the encrypted part, so the receiver can check who
// sent the key and that it was meant for this device.
json room_key_plaintext(const json& room_key, std::string_view sender, std::string_view recipient,
                        std::string_view recipient_ed25519, const OlmAccount& account) {
  return json{{"type", "m.room_key"},
              {"content", room_key},
              {"sender", sender},
              {"recipient", recipient},
              {"recipient_keys", {{"ed25519", recipient_ed25519}}},
              {"keys", {{"ed25519", account.ed25519_b64()}}}};
}

// Each needed device ends up either in `served`, with a message, or in `skipped`. `without_key`
// counts only devices whose claim was missing or badly signed. With one device served, one without
// a claimed key and one whose message fails to build, `skipped` has two entries and the warning
// speaks of one.
RoomKeyShare share_room_key(const OlmAccount& account, std::string_view sender,
                            std::string_view room_id, const json& room_key,
                            const DeviceTable& needed, const json& claim_answer, const Env& env) {
  RoomKeyShare share;
  const std::string sender_key = account.curve25519_b64();
  for (const auto& [user, devices] : needed) {
    for (const auto& [device, keys] : devices) {
      const ClaimedKey claimed = claimed_one_time_key(claim_answer, user, device, keys.ed25519);
      if (claimed.state != ClaimedKeyState::Usable) {
        if (claimed.state == ClaimedKeyState::BadSignature)
          log::debug(kFlowLog, "Matrix E2EE: OTK signature invalid for {} / {}; skipped.", user,
                     device);
        ++share.without_key;
        share.skipped[user][device] = keys.curve25519;
        continue;
      }
      // The lambda gathers the decoding, size and agreement failures into one result, so one bad
      // device is skipped without ending the loop for the others.
      const auto built = [&]() -> CryptoResult<std::string> {
        const auto one_time_key = unpadded_base64_decode(claimed.key);
        const auto identity_key = unpadded_base64_decode(keys.curve25519);
        if (!one_time_key) return std::unexpected(one_time_key.error());
        if (!identity_key) return std::unexpected(identity_key.error());
        if (one_time_key->size() != 32 || identity_key->size() != 32)
          return std::unexpected(CryptoError{"curve25519 keys must be 32 bytes"});
        const std::string plaintext =
            room_key_plaintext(room_key, sender, user, keys.ed25519, account).dump();
        return olm_prekey_message(account, *one_time_key, *identity_key, plaintext, env);
      }();
      if (!built) {
        log::debug(kFlowLog, "Matrix E2EE: failed to build Olm session for {} / {}: {}", user,
                   device, built.error().message);
        share.skipped[user][device] = keys.curve25519;
        continue;
      }
      // The ciphertext is filed under the receiver's curve25519 key, by which the device finds its
      // entry. Type 0 marks a pre-key message.
      share.messages[user][device] =
          json{{"algorithm", kOlmAlgorithm},
               {"ciphertext",
                {{keys.curve25519, {{"type", 0}, {"body", unpadded_base64_encode(*built)}}}}},
               {"sender_key", sender_key}};
      share.served[user][device] = keys.curve25519;
    }
  }
  if (share.without_key > 0) {
    std::string text = fmt::format(
        "Matrix E2EE: {} device(s) in {} had no one-time key available; those device(s) will "
        "not be able to decrypt this message.",
        share.without_key, room_id);
    log::warn(kFlowLog, "{}", text);
    warning_push(std::move(text));
  }
  return share;
}

}  // namespace tidewing::services::matrix::e2ee
