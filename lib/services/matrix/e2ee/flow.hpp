// The steps of the encrypted send that follow the rooms of a Matrix send: what the room's
// encryption state says, and (with the encryption set-up) its member devices.
#pragma once

#include <string>
#include <string_view>

#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix {

inline constexpr std::string_view kFlowLog = "tidewing::services::matrix::e2ee::flow";

// Called once with whether the room is encrypted, or the error that ends its target.
using EncryptionKnown = OneShot<PlanStep(MatrixSession, Result<bool>)>;

// The answer of "GET /rooms/{room}/state/m.room.encryption": a state event means encrypted
// (kept 20 days), a 404 with M_NOT_FOUND means plain (kept 300 s); anything else fails the
// room.
PlanStep on_room_encryption_state(std::string room_id, EncryptionKnown next, MatrixSession session,
                                  MatrixResponse response);

}  // namespace tidewing::services::matrix
