/*
 * Decides which devices of a room's members may receive its room key. A key query answer goes
 * through room_devices_from_query, which checks for each device its own signature, then the user's
 * cross-signing state, then the keys pinned at first sight. Master keys and pins persist in the
 * session's store and are compared on later queries, while the resulting map is cached for a short
 * time. The JSON helpers at the top treat a missing member and one of the wrong type alike, so
 * malformed answers end in refusal.
 */
#include "services/matrix/e2ee/devices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_devices_impl {

using nlohmann::json;

// The cached member map lives five minutes.
constexpr std::int64_t kMembersTtlSeconds = 300;

// Returns null for a non-object too, so lookups can be chained without type checks. The pointer
// refers into the object and is valid only while that object lives unchanged.
const json* member_of(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, std::string_view name) {
  const json* value = member_of(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Unlike text_member, this tells an absent member from an empty text, so an absent value does not
// match an expected "".
bool text_is(const json& object, std::string_view name, std::string_view expected) {
  const json* value = member_of(object, name);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// signatures[user][key id] as a non-empty text, else empty.
std::string signature_of(const json& object, std::string_view user, const std::string& key_id) {
  const json* signatures = member_of(object, "signatures");
  const json* by_user = signatures ? member_of(*signatures, user) : nullptr;
  return by_user ? text_member(*by_user, key_id) : std::string();
}

// Matrix signs the canonical JSON without these two members, so they are removed from a copy
// before the check; leaving either in would change the signed bytes.
bool verify_signed(const json& object, std::string_view public_key, std::string_view signature) {
  json unsigned_form = object;
  unsigned_form.erase("signatures");
  unsigned_form.erase("unsigned");
  return ed25519_verify(public_key, canonical_json(unsigned_form), signature);
}

// The texts quote the home server's user and device names.
void warn_and_push(std::string text) { service_warning(kFlowLog, std::move(text)); }

// A user's cross-signing state: whether their devices are refused outright, and the
// self-signing key their devices must carry when they have one.
struct CrossSigning {
  // With both fields at their defaults the user has no usable master key in the answer, and their
  // devices are judged by their own signature and pin alone.
  bool refused = false;
  std::optional<std::string> self_signing;
};

// Gives one of three results: no cross-signing, refused, or a self-signing key that a chain from
// the master key vouches for. It warns once per user here, so the device loop can skip refused
// devices silently.
CrossSigning cross_signing_of(MatrixSession& session, const json& answer, const std::string& user) {
  const json* masters = member_of(answer, "master_keys");
  const json* master_object = masters ? member_of(*masters, user) : nullptr;
  const auto master =
      master_object ? find_cross_signing_key(*master_object, user, "master") : std::nullopt;
  if (!master) return {};
  const std::string stored_key = master_store_key(user);
  const auto seen = session.read(stored_key);
  // The first master key seen for a user is the reference. A different one later refuses the user
  // and leaves the stored key as it is, so the refusal repeats on the next query.
  if (seen && seen->is_string()) {
    if (seen->get_ref<const std::string&>() != *master) {
      warn_and_push(fmt::format(
          "Matrix E2EE: the cross-signing master key of {} differs from the one first seen; not "
          "sharing room keys with their devices.",
          user));
      return {true, std::nullopt};
    }
  } else if (session.store) {
    session.store->set(stored_key, *master);
  }
  const json* self_keys = member_of(answer, "self_signing_keys");
  const json* self_object = self_keys ? member_of(*self_keys, user) : nullptr;
  auto self_signing =
      self_object ? find_cross_signing_key(*self_object, user, "self_signing") : std::nullopt;
  // The order matters: self_object may be null, and it is dereferenced only once a self-signing
  // key was found in it.
  if (!self_signing || !verify_cross_signature(*self_object, user, *master)) {
    warn_and_push(fmt::format(
        "Matrix E2EE: the self-signing key of {} is missing or not signed by their master key; "
        "not sharing room keys with their devices.",
        user));
    return {true, std::nullopt};
  }
  return {false, std::move(self_signing)};
}

}  // namespace e2ee_devices_impl

using namespace e2ee_devices_impl;

// Checks that a device's key object is signed by the ed25519 key it contains. The user and device
// names inside must equal those it was listed under, or a validly signed object could be presented
// for another device. For device "ABC" both the key and the signature are looked up as
// "ed25519:ABC".
bool verify_device_keys(const json& device_keys, std::string_view user_id,
                        std::string_view device_id) {
  if (!device_keys.is_object()) return false;
  if (!text_is(device_keys, "user_id", user_id) || !text_is(device_keys, "device_id", device_id))
    return false;
  const std::string key_id = fmt::format("ed25519:{}", device_id);
  const json* keys = member_of(device_keys, "keys");
  const std::string ed25519 = keys ? text_member(*keys, key_id) : std::string();
  const std::string signature = signature_of(device_keys, user_id, key_id);
  if (ed25519.empty() || signature.empty()) return false;
  return verify_signed(device_keys, ed25519, signature);
}

std::optional<std::string> find_cross_signing_key(const json& key_object, std::string_view user_id,
                                                  std::string_view usage) {
  if (!text_is(key_object, "user_id", user_id)) return std::nullopt;
  const json* usages = member_of(key_object, "usage");
  if (!usages || !usages->is_array() ||
      std::find(usages->begin(), usages->end(), json(usage)) == usages->end())
    return std::nullopt;
  const json* keys = member_of(key_object, "keys");
  // Exactly one key is required, so begin() below is both valid and unambiguous.
  if (!keys || !keys->is_object() || keys->size() != 1) return std::nullopt;
  const std::string& name = keys->begin().key();
  const json& value = keys->begin().value();
  // A cross-signing key is named after itself: "ed25519:" is 8 characters, so for the name
  // "ed25519:xyz" the value must be "xyz".
  if (!name.starts_with("ed25519:") || !value.is_string() ||
      value.get_ref<const std::string&>() != name.substr(8))
    return std::nullopt;
  return value.get<std::string>();
}

// The signature is looked up under the signing key's own text as key id, so a signature made by
// another key of the same user is not found.
bool verify_cross_signature(const json& signed_object, std::string_view signing_user,
                            std::string_view signing_key) {
  const std::string signature =
      signature_of(signed_object, signing_user, fmt::format("ed25519:{}", signing_key));
  return !signature.empty() && verify_signed(signed_object, signing_key, signature);
}

std::string pin_store_key(std::string_view user_id) { return fmt::format("e2ee_pin_{}", user_id); }
std::string master_store_key(std::string_view user_id) {
  return fmt::format("e2ee_master_{}", user_id);
}
std::string members_store_key(std::string_view room_id) {
  return fmt::format("e2ee_members_{}", room_id);
}

std::optional<json> keys_query_body(const json& joined_members) {
  const json* joined = member_of(joined_members, "joined");
  if (!joined || !joined->is_object() || joined->empty()) return std::nullopt;
  json wanted = json::object();
  // An empty list asks the server for all devices of that member.
  for (const auto& [member, _] : joined->items()) wanted[member] = json::array();
  return json{{"device_keys", std::move(wanted)}};
}

RoomDeviceMap room_devices_from_query(MatrixSession& session, std::string_view room_id,
                                      const json& answer) {
  RoomDeviceMap map;
  const json* all = member_of(answer, "device_keys");
  if (all && all->is_object()) {
    for (const auto& [user, devices] : all->items()) {
      // Creating the entry before any check keeps users with no accepted device in the map, with
      // an empty device list.
      auto& accepted = map[user];
      json pins = session.read(pin_store_key(user)).value_or(json::object());
      if (!pins.is_object()) pins = json::object();
      bool pins_added = false;
      // This runs before the devices are looked at, so a first-seen master key is stored even when
      // the user's device list is malformed.
      const CrossSigning cross = cross_signing_of(session, answer, user);
      if (!devices.is_object()) continue;
      for (const auto& [device, keys] : devices.items()) {
        if (!verify_device_keys(keys, user, device)) {
          log::debug(kFlowLog,
                     "Matrix E2EE: device key signature invalid for {} / {}; device skipped.", user,
                     device);
          continue;
        }
        // Indexing a const object requires the member to exist; verify_device_keys has already
        // read the ed25519 key from it.
        const json& key_map = keys["keys"];
        DeviceKeys pair{text_member(key_map, "curve25519:" + device),
                        text_member(key_map, "ed25519:" + device)};
        // The session's own device needs only a valid device signature; it is neither pinned nor
        // held to cross-signing.
        if (session.user_id == user && session.device_id == device) {
          accepted[device] = std::move(pair);
          continue;
        }
        if (cross.refused) continue;
        if (cross.self_signing && !verify_cross_signature(keys, user, *cross.self_signing)) {
          warn_and_push(fmt::format(
              "Matrix E2EE: device {} / {} is not cross-signed; not sharing room keys with it.",
              user, device));
          continue;
        }
        const json* pin = member_of(pins, device);
        // An unknown device is accepted and pinned. A known one must match in both keys, and on a
        // mismatch the old pin stays, so the device is refused again next time.
        if (!pin) {
          pins[device] = {{"curve25519", pair.curve25519}, {"ed25519", pair.ed25519}};
          pins_added = true;
        } else if (!text_is(*pin, "curve25519", pair.curve25519) ||
                   !text_is(*pin, "ed25519", pair.ed25519)) {
          warn_and_push(fmt::format(
              "Matrix E2EE: device {} / {} presents keys that differ from the ones first seen; "
              "not sharing room keys with it.",
              user, device));
          continue;
        }
        accepted[device] = std::move(pair);
      }
      // One write per user after the loop covers all the new pins, and unchanged pins cost no
      // write.
      if (pins_added && session.store) session.store->set(pin_store_key(user), pins);
    }
  }
  // The filtered map is cached, not the raw answer, so a send that uses the cache does not repeat
  // the checks or their warnings.
  session.write(members_store_key(room_id), room_device_map_to_json(map), kMembersTtlSeconds);
  return map;
}

json room_device_map_to_json(const RoomDeviceMap& map) {
  json out = json::object();
  for (const auto& [user, devices] : map) {
    auto& entry = out[user] = json::object();
    for (const auto& [device, keys] : devices)
      entry[device] = json::array({keys.curve25519, keys.ed25519});
  }
  return out;
}

// One malformed entry rejects the whole value instead of yielding a partial map, which would
// silently leave devices out. send_to_encrypted_room then asks the server again.
std::optional<RoomDeviceMap> room_device_map_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  RoomDeviceMap map;
  for (const auto& [user, devices] : value.items()) {
    if (!devices.is_object()) return std::nullopt;
    auto& entry = map[user];
    for (const auto& [device, keys] : devices.items()) {
      if (!keys.is_array() || keys.size() != 2 || !keys[0].is_string() || !keys[1].is_string())
        return std::nullopt;
      entry[device] = {keys[0].get<std::string>(), keys[1].get<std::string>()};
    }
  }
  return map;
}

}  // namespace tidewing::services::matrix::e2ee
