// Which member devices of an encrypted room may receive its room key: the signature checks of
// device keys and cross-signing keys, the first-seen master keys and device pins, and the
// member device map built from a /keys/query answer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "services/matrix/e2ee/olm.hpp"

namespace tidewing::services::matrix {
struct MatrixSession;
}

namespace tidewing::services::matrix::e2ee {

// user -> device -> (curve25519, ed25519); every user of the answer has an entry.
using RoomDeviceMap = DeviceTable;

bool verify_device_keys(const nlohmann::json& device_keys, std::string_view user_id,
                        std::string_view device_id);
// The ed25519 key text of a cross-signing key object of `user_id` with `usage`; none when the
// object is not one.
std::optional<std::string> find_cross_signing_key(const nlohmann::json& key_object,
                                                  std::string_view user_id, std::string_view usage);
bool verify_cross_signature(const nlohmann::json& signed_object, std::string_view signing_user,
                            std::string_view signing_key);

std::string pin_store_key(std::string_view user_id);      // e2ee_pin_{user}
std::string master_store_key(std::string_view user_id);   // e2ee_master_{user}
std::string members_store_key(std::string_view room_id);  // e2ee_members_{room}

// The body of /keys/query for the keys of a joined-members answer: { device_keys: { member: [] } };
// none when the answer names no member.
std::optional<nlohmann::json> keys_query_body(const nlohmann::json& joined_members);

// Filters the devices of a /keys/query answer through the signature, cross-signing and pin
// checks, storing new pins and first-seen master keys; each refusal is logged (and warned
// about, but for a bad device signature). The map is also cached under the room's key.
RoomDeviceMap room_devices_from_query(MatrixSession& session, std::string_view room_id,
                                      const nlohmann::json& answer);

// The cached JSON form { user: { device: [curve25519, ed25519] } }.
nlohmann::json room_device_map_to_json(const RoomDeviceMap& map);
// None unless the value is an object of that form.
std::optional<RoomDeviceMap> room_device_map_from_json(const nlohmann::json& value);

}  // namespace tidewing::services::matrix::e2ee
