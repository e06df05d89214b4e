// The Olm side of the Matrix end-to-end encryption: the device account (identity key, signing
// key, fallback key) with its stored form and its signed upload body, and the one-message
// outbound Olm sessions that carry a room key to each member device.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::services::matrix {
struct MatrixSession;
struct MatrixResponse;
}  // namespace tidewing::services::matrix

namespace tidewing::services::matrix::e2ee {

inline constexpr std::string_view kFlowLog = "tidewing::services::matrix::e2ee::flow";

inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

// Store keys of the account and of its published state.
inline constexpr std::string_view kAccountKey = "e2ee_account";
inline constexpr std::string_view kKeysUploadedKey = "e2ee_keys_uploaded";
inline constexpr std::string_view kDeviceBindingKey = "e2ee_device_binding";

struct OlmAccount {
  SecretBytes ik;                              // X25519 identity secret, 32 bytes
  Ed25519KeyPair sk;                           // the device's signing key
  std::optional<nlohmann::json> fallback_otk;  // {"id", "sk"}; absent on a new account

  OlmAccount(SecretBytes identity, Ed25519KeyPair signing,
             std::optional<nlohmann::json> fallback = std::nullopt);
  OlmAccount(const OlmAccount&) = default;
  OlmAccount(OlmAccount&&) noexcept = default;
  OlmAccount& operator=(const OlmAccount&) = default;
  OlmAccount& operator=(OlmAccount&&) noexcept = default;
  // Wipes the text of the fallback secret as well.
  ~OlmAccount();

  // The curve25519 key, 32 bytes (worked out once, when the account is made).
  const std::string& identity_public() const { return identity_public_; }
  std::string curve25519_b64() const { return unpadded_base64_encode(identity_public_); }
  std::string ed25519_b64() const { return sk.public_key_b64(); }

 private:
  std::string identity_public_;
};

OlmAccount new_olm_account(const Env& env);
std::expected<OlmAccount, std::string> olm_account_from_json(const nlohmann::json& value);
nlohmann::json olm_account_to_json(const OlmAccount& account);

// "{user}|{device}|{curve25519}|{ed25519}"; empty without an account.
std::string device_binding_text(const std::optional<std::string>& user_id,
                                const std::optional<std::string>& device_id,
                                const OlmAccount* account);

// The account of the session's store (sealed under e2ee_account), or a new one stored at once
// when nothing usable is stored.
OlmAccount load_or_create_olm_account(MatrixSession& session);
// True when the keys of this account, user and device are already published; a stored
// binding that differs removes the published mark first.
bool device_keys_published(MatrixSession& session, const OlmAccount& account);
// After a successful upload: the account (with its fallback key), the published mark and the
// binding, each for 20 days.
void record_keys_uploaded(MatrixSession& session, const OlmAccount& account);

// The answer of /keys/upload: a success records the published state and gives true; anything
// else gives the warning, keeps the session's encryption error (context "key upload") and
// false.
bool record_keys_upload_outcome(MatrixSession& session, const OlmAccount& account,
                                const MatrixResponse& outcome);

// The device keys object, signed by the account.
nlohmann::json signed_device_keys(const OlmAccount& account, std::string_view user_id,
                                  std::string_view device_id);
// The account's fallback key: reused while its stored form reads, else a new one kept in the
// account.
struct FallbackKey {
  std::string id;
  SecretBytes secret;
};
FallbackKey ensure_fallback_key(OlmAccount& account, const Env& env);
// The body of /keys/upload: device_keys and the signed fallback key, no one-time keys.
nlohmann::json keys_upload_body(OlmAccount& account, const Env& env, std::string_view user_id,
                                std::string_view device_id);

// Signs canonical JSON of `object` (without its signatures) and adds signatures[user][key id].
void add_signature(nlohmann::json& object, const Ed25519KeyPair& key, std::string_view user_id,
                   std::string_view device_id);

// One outbound Olm session carrying one message: the pre-key message bytes for a device's
// one-time key and identity key (32 bytes each).
CryptoResult<std::string> olm_prekey_message(const OlmAccount& account,
                                             std::string_view one_time_key,
                                             std::string_view identity_key,
                                             std::string_view plaintext, const Env& env);

// The claimed one-time key of a device: the first "signed_curve25519:" member of the claim
// answer's one_time_keys[user][device], when the device has signed it.
enum class ClaimedKeyState { Missing, BadSignature, Usable };
struct ClaimedKey {
  ClaimedKeyState state = ClaimedKeyState::Missing;
  std::string key;  // unpadded base64, when usable
};
ClaimedKey claimed_one_time_key(const nlohmann::json& claim_answer, const std::string& user_id,
                                const std::string& device_id, std::string_view device_ed25519);
bool verify_one_time_key(const nlohmann::json& key_object, std::string_view user_id,
                         std::string_view device_id, std::string_view device_ed25519);

// A device of a member: (curve25519 key, ed25519 key), unpadded base64.
struct DeviceKeys {
  std::string curve25519;
  std::string ed25519;
  bool operator==(const DeviceKeys&) const = default;
};
using DeviceTable = std::map<std::string, std::map<std::string, DeviceKeys>>;
// user -> device -> curve25519 key
using DeviceCurveTable = std::map<std::string, std::map<std::string, std::string>>;

struct RoomKeyShare {
  nlohmann::json messages = nlohmann::json::object();  // user -> device -> to-device content
  DeviceCurveTable served;
  DeviceCurveTable skipped;
  std::size_t without_key = 0;  // devices with no usable one-time key
};

// The Olm plaintext of the room key for one device.
nlohmann::json room_key_plaintext(const nlohmann::json& room_key, std::string_view sender,
                                  std::string_view recipient, std::string_view recipient_ed25519,
                                  const OlmAccount& account);
// Builds one pre-key message per device that needs the key, in byte order of the ids. The
// no-key count is also logged and added to the warnings.
RoomKeyShare share_room_key(const OlmAccount& account, std::string_view sender,
                            std::string_view room_id, const nlohmann::json& room_key,
                            const DeviceTable& needed, const nlohmann::json& claim_answer,
                            const Env& env);

}  // namespace tidewing::services::matrix::e2ee
