// Who still needs a room's Megolm key, and when the session must be replaced: the key-sharing
// state of a room and the reuse and rotation rules run before every encrypted send.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "services/matrix/e2ee/devices.hpp"
#include "services/matrix/e2ee/megolm.hpp"

namespace tidewing::services::matrix {
struct MatrixSession;
}

namespace tidewing::services::matrix::e2ee {

// The devices that got (or were not given) the key of one Megolm session.
struct KeySharedState {
  std::string session_id;
  DeviceCurveTable devices;
  DeviceCurveTable skipped;
};

nlohmann::json key_shared_to_json(const KeySharedState& state);
// None unless the value is an object whose session_id is `session_id`; unreadable device maps
// are empty.
std::optional<KeySharedState> key_shared_from_json(const nlohmann::json& value,
                                                   std::string_view session_id);
void store_key_shared(MatrixSession& session, std::string_view room_id,
                      const KeySharedState& state);
// Newer entries replace older ones, user by user and device by device.
void merge_key_shared(KeySharedState& state, const DeviceCurveTable& served,
                      const DeviceCurveTable& skipped);

// The room's devices without our own device and without devices lacking a curve25519 key.
DeviceTable current_devices(const RoomDeviceMap& map, const std::optional<std::string>& user_id,
                            const std::optional<std::string>& device_id);
// False when a device that got the key left or changed its curve25519 key.
bool served_devices_current(const DeviceCurveTable& served, const DeviceTable& current);
// The current devices neither served with the same curve25519 key nor skipped.
DeviceTable devices_needing_key(const DeviceTable& current, const KeySharedState& state);

// The body of /keys/claim: { one_time_keys: { user: { device: "signed_curve25519" } } }.
nlohmann::json keys_claim_body(const DeviceTable& needed);

struct MegolmPlan {
  MegolmOutboundSession megolm;
  KeySharedState state;
  DeviceTable needed;
  bool rotated = false;  // a reused session was replaced
};
// The room's session (reused within its limits, else new and stored), its key-sharing state
// after the rotation check, and the devices that still need the key. A fresh device lookup
// tries the skipped devices again.
MegolmPlan plan_megolm_session(MatrixSession& session, std::string_view room_id,
                               const RoomDeviceMap& map, bool fresh_lookup);

}  // namespace tidewing::services::matrix::e2ee
