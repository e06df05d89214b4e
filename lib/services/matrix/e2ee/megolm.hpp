// The outbound Megolm session of a room: its record and stored form, the ratchet, the signed
// Megolm message, the exported session key shared through Olm, and the encrypted event
// content with its size budget.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/matrix/e2ee/mod.hpp"

namespace tidewing::services::matrix {
struct MatrixSession;
}

namespace tidewing::services::matrix::e2ee {

struct OlmAccount;

// A session serves at most this many messages and lives at most this long.
inline constexpr std::uint32_t kMegolmMaxCounter = 99;
inline constexpr double kMegolmMaxAgeSeconds = 604'800;
// The largest encrypted event content sent, as the JSON writer writes it.
inline constexpr std::size_t kEncryptedEventBudget = 61'536;
// The exported session key: version, counter, ratchet, public key, signature.
inline constexpr std::size_t kMegolmExportBytes = 229;

struct MegolmOutboundSession {
  std::string session_id;  // unpadded base64 of the signing key's public key
  Ed25519KeyPair sk;
  SecretBytes ratchet;  // 128 bytes: R0, R1, R2, R3
  double created_at = 0;
  std::uint32_t counter = 0;
};

std::string megolm_store_key(std::string_view room_id);      // e2ee_megolm_{room}
std::string key_shared_store_key(std::string_view room_id);  // e2ee_key_shared_{room}

MegolmOutboundSession megolm_session_record(SecretBytes ratchet, std::uint32_t counter,
                                            Ed25519KeyPair key, double created_at);
// A fresh session (random ratchet and key, counter 0, made now); nothing is stored.
MegolmOutboundSession fresh_megolm_session(const Env& env);
nlohmann::json megolm_session_to_json(const MegolmOutboundSession& session);
// None unless the stored form reads (version 1, four 32-byte parts, a 32-bit counter, a seed);
// a missing or non-numeric created_at is `now`.
std::optional<MegolmOutboundSession> megolm_session_from_json(const nlohmann::json& value,
                                                              double now);
// True while the session may carry another message at `now`.
bool megolm_session_reusable(const MegolmOutboundSession& session, double now);

// The state store side: a new session stored at once (and the room's key-sharing state
// removed), the stored session when it reads and may be reused, and the write-back.
MegolmOutboundSession new_megolm_session(MatrixSession& session, std::string_view room_id);
std::optional<MegolmOutboundSession> load_reusable_megolm_session(MatrixSession& session,
                                                                  std::string_view room_id);
bool store_megolm_session(MatrixSession& session, std::string_view room_id,
                          const MegolmOutboundSession& megolm);

// Moves the ratchet to counter + 1.
void megolm_advance(MegolmOutboundSession& session);
// Encrypts the plaintext event and advances the session; the message as unpadded base64.
std::string megolm_encrypt(MegolmOutboundSession& session, const nlohmann::json& plaintext);
// The 229 signed bytes that let a device decrypt from the current counter on.
std::string megolm_export(const MegolmOutboundSession& session);
// The m.room_key content for the room.
nlohmann::json room_key_content(std::string_view room_id, const MegolmOutboundSession& session);

// The m.room.encrypted content; sender key and device id are empty without them.
nlohmann::json encrypted_content(const OlmAccount* account,
                                 const std::optional<std::string>& device_id,
                                 std::string_view session_id, std::string_view ciphertext);
// The plaintext event of a room message.
nlohmann::json room_message_plaintext(std::string_view room_id, const nlohmann::json& content);
// True when the content fits the budget; otherwise the warning is logged and added.
bool encrypted_content_fits(const nlohmann::json& content, std::string_view room_id);

}  // namespace tidewing::services::matrix::e2ee
