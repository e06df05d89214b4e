/*
 * Decides whether a room's Megolm session can serve the next send and which devices still need its
 * key. plan_megolm_session filters the room's devices, compares them with the stored key-sharing
 * record, replaces the session when that record no longer fits, and returns the devices left to
 * serve, from which keys_claim_body builds the claim request. Planning does not save the
 * key-sharing state: the outcome has to go through merge_key_shared and store_key_shared, or the
 * next plan finds no record for the session and rotates again.
 */
#include "services/matrix/e2ee/sharing.hpp"

#include "base/log.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_sharing_impl {

using nlohmann::json;

json curve_table_to_json(const DeviceCurveTable& table) {
  json out = json::object();
  for (const auto& [user, devices] : table) {
    auto& entry = out[user] = json::object();
    for (const auto& [device, key] : devices) entry[device] = key;
  }
  return out;
}

// Reads leniently: a level that is not an object and a key that is not a string are dropped, the
// rest is kept. A user gets an entry only once one of their devices has a string key.
DeviceCurveTable curve_table_from_json(const json& value) {
  DeviceCurveTable out;
  if (!value.is_object()) return out;
  for (const auto& [user, devices] : value.items()) {
    if (!devices.is_object()) continue;
    for (const auto& [device, key] : devices.items())
      if (key.is_string()) out[user][device] = key.get<std::string>();
  }
  return out;
}

// A null curve25519 matches on user and device alone; otherwise the recorded key must be equal
// too.
bool listed_with(const DeviceCurveTable& table, const std::string& user, const std::string& device,
                 const std::string* curve25519) {
  const auto u = table.find(user);
  if (u == table.end()) return false;
  const auto d = u->second.find(device);
  return d != u->second.end() && (!curve25519 || d->second == *curve25519);
}

}  // namespace e2ee_sharing_impl

using namespace e2ee_sharing_impl;

json key_shared_to_json(const KeySharedState& state) {
  return json{{"session_id", state.session_id},
              {"devices", curve_table_to_json(state.devices)},
              {"skipped", curve_table_to_json(state.skipped)}};
}

std::optional<KeySharedState> key_shared_from_json(const json& value, std::string_view session_id) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("session_id");
  // A record written for an earlier session must not count for this one, since its devices never
  // got the new key.
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>() != session_id)
    return std::nullopt;
  KeySharedState state{std::string(session_id), {}, {}};
  if (const auto it = value.find("devices"); it != value.end())
    state.devices = curve_table_from_json(*it);
  if (const auto it = value.find("skipped"); it != value.end())
    state.skipped = curve_table_from_json(*it);
  return state;
}

void store_key_shared(MatrixSession& session, std::string_view room_id,
                      const KeySharedState& state) {
  session.write(key_shared_store_key(room_id), key_shared_to_json(state));
}

void merge_key_shared(KeySharedState& state, const DeviceCurveTable& served,
                      const DeviceCurveTable& skipped) {
  for (const auto& [user, devices] : served)
    for (const auto& [device, key] : devices) state.devices[user][device] = key;
  for (const auto& [user, devices] : skipped)
    for (const auto& [device, key] : devices) state.skipped[user][device] = key;
}

DeviceTable current_devices(const RoomDeviceMap& map, const std::optional<std::string>& user_id,
                            const std::optional<std::string>& device_id) {
  DeviceTable out;
  for (const auto& [user, devices] : map) {
    for (const auto& [device, keys] : devices) {
      // An unset optional never equals a string, so when either id is unknown no device is left
      // out as our own.
      if (user_id == user && device_id == device) continue;
      if (keys.curve25519.empty()) continue;
      out[user][device] = keys;
    }
  }
  return out;
}

bool served_devices_current(const DeviceCurveTable& served, const DeviceTable& current) {
  for (const auto& [user, devices] : served) {
    const auto u = current.find(user);
    for (const auto& [device, key] : devices) {
      // Checked per device, not per user, so a recorded user with an empty device map does not
      // force a rotation.
      if (u == current.end()) return false;
      const auto d = u->second.find(device);
      if (d == u->second.end() || d->second.curve25519 != key) return false;
    }
  }
  return true;
}

DeviceTable devices_needing_key(const DeviceTable& current, const KeySharedState& state) {
  DeviceTable out;
  for (const auto& [user, devices] : current) {
    for (const auto& [device, keys] : devices) {
      if (listed_with(state.devices, user, device, &keys.curve25519)) continue;
      // Skipped devices match by name whatever their key, so one that changes its key stays
      // skipped until a fresh lookup clears the list. A served device with a new key would be
      // listed again by the check above.
      if (listed_with(state.skipped, user, device, nullptr)) continue;
      out[user][device] = keys;
    }
  }
  return out;
}

json keys_claim_body(const DeviceTable& needed) {
  // Starts as an object so that an empty table gives {} and not null.
  json wanted = json::object();
  for (const auto& [user, devices] : needed)
    for (const auto& [device, _] : devices) wanted[user][device] = "signed_curve25519";
  return json{{"one_time_keys", std::move(wanted)}};
}

MegolmPlan plan_megolm_session(MatrixSession& session, std::string_view room_id,
                               const RoomDeviceMap& map, bool fresh_lookup) {
  const DeviceTable current = current_devices(map, session.user_id, session.device_id);
  std::optional<MegolmPlan> plan;
  if (auto reused = load_reusable_megolm_session(session, room_id)) {
    const auto stored = session.read(key_shared_store_key(room_id));
    auto state = stored ? key_shared_from_json(*stored, reused->session_id) : std::nullopt;
    // The session and state are moved only when both checks pass. A missing record, or one with
    // another session_id, leaves the plan empty just as a departed device does, and the block
    // below then rotates.
    if (state && served_devices_current(state->devices, current))
      plan = MegolmPlan{std::move(*reused), std::move(*state), {}, false};
  } else {
    MegolmOutboundSession made = new_megolm_session(session, room_id);
    // Copies the session id before the session is moved into the plan.
    KeySharedState state{made.session_id, {}, {}};
    plan = MegolmPlan{std::move(made), std::move(state), {}, false};
  }
  if (!plan) {
    log::info(kFlowLog,
              "Matrix E2EE: a device left room {} or changed keys; rotating the Megolm session.",
              room_id);
    MegolmOutboundSession made = new_megolm_session(session, room_id);
    KeySharedState state{made.session_id, {}, {}};
    plan = MegolmPlan{std::move(made), std::move(state), {}, true};
  }
  // Must come before devices_needing_key, which would otherwise leave the skipped devices out
  // again.
  if (fresh_lookup) plan->state.skipped.clear();
  plan->needed = devices_needing_key(current, plan->state);
  return std::move(*plan);
}

}  // namespace tidewing::services::matrix::e2ee
