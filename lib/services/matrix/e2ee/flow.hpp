// The steps of the encrypted send inside the Matrix chain: the device account and its
// published keys before the rooms, what a room's encryption state says, and (with the
// encryption set-up) its member devices.
#pragma once

#include <string>
#include <string_view>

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
// Records whether encryption is ready (with the warning and the session's error when not) and
// goes on with the send; the device verification of the user's own devices is not part of
// this build.
PlanStep start_autoverify(MatrixSession session, bool ready, SendResumes next);

// Called once with whether the room is encrypted, or the error that ends its target.
using EncryptionKnown = OneShot<PlanStep(MatrixSession, Result<bool>)>;

// The answer of "GET /rooms/{room}/state/m.room.encryption": a state event means encrypted
// (kept 20 days), a 404 with M_NOT_FOUND means plain (kept 300 s); anything else fails the
// room.
PlanStep on_room_encryption_state(std::string room_id, EncryptionKnown next, MatrixSession session,
                                  MatrixResponse response);

}  // namespace tidewing::services::matrix
