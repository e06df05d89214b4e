// The steps of the encrypted send inside the Matrix chain: the device account and its
// published keys before the rooms, what a room's encryption state says, and (with the
// encryption set-up) its member devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/matrix/e2ee/sas.hpp"
#include "services/matrix/e2ee/sharing.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix {

using e2ee::kFlowLog;

// Called once with whether end-to-end encryption is ready for this send.
using EncryptionReady = OneShot<PlanStep(MatrixSession, bool)>;
// Called once to go on with the send.
using SendResumes = OneShot<PlanStep(MatrixSession)>;

// The device account (loaded or made) and, when not published yet for this login, the
// "POST /keys/upload" of its signed device keys and fallback key.
PlanStep ensure_olm_account(MatrixSession session, EncryptionReady next);
PlanStep on_keys_uploaded(EncryptionReady next, MatrixSession session, MatrixResponse response);
// Records whether encryption is ready (with the warning and the session's error when not);
// then, with `autoverify` on, a device that is not verified yet and no cooldown for its
// binding, waits up to 120 s for a SAS verification from one of the user's own devices
// before the send goes on.
PlanStep start_autoverify(MatrixSession session, bool ready, SendResumes next);

// The fixed /sync filter of the wait: no presence, no account data, no rooms.
inline constexpr std::string_view kSasSyncFilter =
    R"({"presence": {"types": []}, "account_data": {"types": []}, "room": {"rooms": []}})";
inline constexpr std::string_view kAutoverifyCooldownKey = "e2ee_autoverify_cooldown";
inline constexpr std::string_view kAutoverifyRefreshedKey = "e2ee_autoverify_refreshed_at";
inline constexpr std::int64_t kAutoverifyCooldownSeconds = 900;
inline constexpr std::int64_t kAutoverifyRefreshSeconds = 86'400;

// One /sync long-poll of the wait (with "since" when there is a token), or the timeout cancel
// once the deadline has passed.
PlanStep sas_wait_step(MatrixSession session, e2ee::SasState state,
                       std::optional<std::string> since, e2ee::SasContinuation next);
PlanStep on_sync_response(e2ee::SasState state, e2ee::SasContinuation next, MatrixSession session,
                          MatrixResponse response);
// The end of the wait: a failed attempt records the cooldown for the binding read when the
// wait began (null without one); the send goes on, with the closing warning when not verified.
PlanStep finish_autoverify(MatrixSession session, std::optional<nlohmann::json> binding,
                           bool verified, SendResumes next);
// The daily refresh of the verified device's stored values, after the last target of a send
// whose encryption was ready, with `autoverify` on and every target delivered.
void refresh_autoverify_state(MatrixSession& session);

// Called once with whether the room is encrypted, or the error that ends its target.
using EncryptionKnown = OneShot<PlanStep(MatrixSession, Result<bool>)>;

// The answer of "GET /rooms/{room}/state/m.room.encryption": a state event means encrypted
// (kept 20 days), a 404 with M_NOT_FOUND means plain (kept 300 s); anything else fails the
// room.
PlanStep on_room_encryption_state(std::string room_id, EncryptionKnown next, MatrixSession session,
                                  MatrixResponse response);

// An encrypted room of the send: its target text and room id.
struct EncryptedRoom {
  std::string target;
  std::string room_id;
};

// The member devices of an encrypted room: from the cache, just queried, or the context of
// the failed lookup.
struct DeviceLookup {
  enum class Kind : std::uint8_t { Cached, Fresh, Failed };
  Kind kind = Kind::Failed;
  e2ee::RoomDeviceMap map;
  std::string context;
};

// The encrypted send of one room, with the encryption ready: the cached member devices, else
// the joined members and their device keys.
PlanStep send_to_encrypted_room(EncryptedRoom room, MatrixSession session);
PlanStep on_joined_members(EncryptedRoom room, MatrixSession session, MatrixResponse response);
PlanStep on_device_keys(EncryptedRoom room, MatrixSession session, MatrixResponse response);
// The room's Megolm session and who still needs its key: "/keys/claim" and "/sendToDevice"
// for those, then the encrypted text event.
PlanStep ensure_megolm_session(EncryptedRoom room, MatrixSession session, DeviceLookup lookup);
PlanStep on_keys_claimed(EncryptedRoom room, e2ee::MegolmPlan plan, MatrixSession session,
                         MatrixResponse response);
PlanStep on_room_key_delivered(EncryptedRoom room, e2ee::MegolmPlan plan, e2ee::RoomKeyShare share,
                               MatrixSession session, MatrixResponse response);
PlanStep after_room_key_shared(EncryptedRoom room, e2ee::MegolmPlan plan,
                               const e2ee::RoomKeyShare& share, MatrixSession session);
PlanStep send_encrypted_text(EncryptedRoom room, MatrixSession session,
                             e2ee::MegolmOutboundSession megolm);
// After the text: each attachment encrypted, uploaded as "application/octet-stream" and
// announced in an encrypted event, one after the other; then the room's outcome.
PlanStep encrypt_attachment(EncryptedRoom room, MatrixSession session,
                            e2ee::MegolmOutboundSession megolm, std::size_t index,
                            std::optional<std::string> failure);
PlanStep on_encrypted_upload(EncryptedRoom room, e2ee::MegolmOutboundSession megolm,
                             std::size_t index, std::optional<std::string> failure,
                             nlohmann::json file, MatrixSession session, MatrixResponse response);

}  // namespace tidewing::services::matrix
