// The rooms of a Matrix send: the target list (the configured rooms and users, or the rooms
// the account has joined), direct-message rooms found in "m.direct" or created, room ids and
// aliases joined (an alias room created when it does not exist yet) and cached in the state
// store, and the encryption state that decides between the plain and the encrypted send.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix {

inline constexpr std::string_view kRoomsLog = "tidewing::services::matrix::server::rooms";
inline constexpr std::string_view kSendLog = "tidewing::services::matrix::server::send";

// The initial state of a room created encrypted.
nlohmann::json encryption_initial_state();
// True when the rooms of this send are end-to-end encrypted when created (e2ee on a secure URL).
bool e2ee_wanted(const Config& config);

// After sign-in: the targets of the send, then the direct-message rooms, then the per-target
// loop.
PlanStep plan_room_list(MatrixSession session);
PlanStep on_joined_rooms(MatrixSession session, MatrixResponse response);
PlanStep use_joined_rooms(MatrixSession session, std::vector<std::string> rooms);

PlanStep next_dm_user_step(MatrixSession session, std::deque<std::string> users);

// Called once with the direct-message room of a user, or none.
using RoomFound = OneShot<PlanStep(MatrixSession, std::optional<nlohmann::json>)>;
PlanStep plan_dm_lookup(MatrixSession session, const std::string& user, RoomFound then);
PlanStep on_direct_account_data(std::string user_id, RoomFound then, MatrixSession session,
                                MatrixResponse response);
PlanStep plan_create_dm_room(MatrixSession session, std::string user_id, nlohmann::json direct,
                             RoomFound then);
PlanStep on_dm_room_created(std::string user_id, nlohmann::json direct, bool encrypted,
                            RoomFound then, MatrixSession session, MatrixResponse response);
PlanStep on_dm_room_resolved(std::string user, std::deque<std::string> rest, MatrixSession session,
                             std::optional<nlohmann::json> room);

// Resolves the room of a target and goes on to its encryption check.
PlanStep resolve_next_room(MatrixSession session, const nlohmann::json& room, std::string target);

// What the state store holds for a room key.
struct CachedRoom {
  enum class Kind : std::uint8_t { NotCached, Unusable, Id };
  Kind kind = Kind::NotCached;
  std::string id;
};
CachedRoom cached_room_id(const MatrixSession& session, std::string_view key);

PlanStep on_room_joined(std::string target, std::string key, std::string join_form,
                        MatrixSession session, MatrixResponse response);
PlanStep on_alias_joined(std::string target, std::string alias, MatrixSession session,
                         MatrixResponse response);
PlanStep on_room_created(std::string target, std::string alias, bool encrypted,
                         MatrixSession session, MatrixResponse response);
PlanStep on_room_directory(std::string target, MatrixSession session, MatrixResponse response);

PlanStep check_room_encryption(std::string target, MatrixSession session,
                               std::optional<std::string> room_id);
PlanStep on_encryption_known(std::string target, std::string room_id, MatrixSession session,
                             Result<bool> encrypted);

}  // namespace tidewing::services::matrix
