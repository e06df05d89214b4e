/*
 * Keeps the sending side of a room's Megolm session: it makes or reloads the session, encrypts
 * events with it and exports its key for other devices. load_reusable_megolm_session returns a
 * stored session that is still young and little used; otherwise new_megolm_session makes and
 * stores one. megolm_encrypt takes its keys from the current ratchet and then advances the
 * caller's copy only, so store_megolm_session has to follow, or a later load would use the same
 * counter and keys again. megolm_export must run before the first message its receiver should read
 * is encrypted, since the ratchet cannot be turned back.
 */
#include "services/matrix/e2ee/megolm.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/vault.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

namespace e2ee_megolm_impl {

using nlohmann::json;

constexpr std::uint8_t kMegolmVersion = 0x03;
constexpr std::uint8_t kExportVersion = 0x02;
constexpr std::size_t kPartBytes = 32;
constexpr std::size_t kRatchetBytes = 4 * kPartBytes;
constexpr std::size_t kMegolmMacBytes = 8;

}  // namespace e2ee_megolm_impl

using namespace e2ee_megolm_impl;

std::string megolm_store_key(std::string_view room_id) {
  return fmt::format("e2ee_megolm_{}", room_id);
}

std::string key_shared_store_key(std::string_view room_id) {
  return fmt::format("e2ee_key_shared_{}", room_id);
}

MegolmOutboundSession megolm_session_record(SecretBytes ratchet, std::uint32_t counter,
                                            Ed25519KeyPair key, double created_at) {
  // The id is read before the key is moved away on the next line. It is derived from the key here,
  // so the "session_id" in a stored record is not read back.
  std::string id = key.public_key_b64();
  return MegolmOutboundSession{std::move(id), std::move(key), std::move(ratchet), created_at,
                               counter};
}

MegolmOutboundSession fresh_megolm_session(const Env& env) {
  SecretBytes ratchet = SecretBytes::random(env, kRatchetBytes);
  return megolm_session_record(std::move(ratchet), 0, new_ed25519_key(env), env.unix_seconds());
}

// The record carries the ratchet and the signing seed in plain base64, so it is as secret as the
// session itself. Each 32-byte part becomes 43 characters.
json megolm_session_to_json(const MegolmOutboundSession& session) {
  json parts = json::array();
  for (std::size_t i = 0; i < 4; ++i)
    parts.push_back(
        unpadded_base64_encode(session.ratchet.view().substr(i * kPartBytes, kPartBytes)));
  return json{{"version", 1},
              {"ratchet", std::move(parts)},
              {"counter", session.counter},
              {"sk", unpadded_base64_encode(session.sk.seed().view())},
              {"session_id", session.session_id},
              {"created_at", session.created_at}};
}

std::optional<MegolmOutboundSession> megolm_session_from_json(const json& value, double now) {
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::nullopt;
  const auto parts = value.find("ratchet");
  if (parts == value.end() || !parts->is_array() || parts->size() != 4) return std::nullopt;
  std::string ratchet;
  // With the full 128 bytes reserved, appending a part does not reallocate and leave key bytes
  // behind in a freed buffer.
  ratchet.reserve(kRatchetBytes);
  for (const auto& part : *parts) {
    if (!part.is_string()) return std::nullopt;
    auto bytes = unpadded_base64_decode(part.get_ref<const std::string&>());
    if (!bytes || bytes->size() != kPartBytes) {
      wipe_bytes(ratchet);
      return std::nullopt;
    }
    ratchet += *bytes;
    wipe_bytes(*bytes);
  }
  // From here on the ratchet is wiped by its destructor on the early returns below.
  SecretBytes kept(std::move(ratchet));
  const auto counter = value.find("counter");
  // Large unsigned values would turn negative if read as a signed integer, so each kind is
  // compared in its own type before the counter is narrowed to 32 bits.
  if (counter == value.end() || !counter->is_number_integer() ||
      (counter->is_number_unsigned()
           ? counter->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
           : counter->get<std::int64_t>() < 0 ||
                 counter->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;
  const auto sk = value.find("sk");
  if (sk == value.end() || !sk->is_string()) return std::nullopt;
  auto key = ed25519_from_b64_seed(sk->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  double created_at = now;
  if (const auto it = value.find("created_at"); it != value.end() && it->is_number())
    created_at = it->get<double>();
  return megolm_session_record(std::move(kept), counter->get<std::uint32_t>(), std::move(*key),
                               created_at);
}

// Counter 99 still passes and 100 does not, so the counters 0 to 99 may be used. The age has to
// stay strictly below the limit: at exactly 604,800 seconds the session is done.
bool megolm_session_reusable(const MegolmOutboundSession& session, double now) {
  return session.counter <= kMegolmMaxCounter && now - session.created_at < kMegolmMaxAgeSeconds;
}

MegolmOutboundSession new_megolm_session(MatrixSession& session, std::string_view room_id) {
  MegolmOutboundSession megolm = fresh_megolm_session(*session.env);
  store_megolm_session(session, room_id, megolm);
  // The sharing state describes who got the previous session's key. Left in place, it would count
  // for a session whose key nobody has yet.
  session.remove({key_shared_store_key(room_id)});
  return megolm;
}

std::optional<MegolmOutboundSession> load_reusable_megolm_session(MatrixSession& session,
                                                                  std::string_view room_id) {
  const auto stored = vault_load(session, megolm_store_key(room_id));
  if (!stored) return std::nullopt;
  // One clock reading serves both calls, so a record without a creation time gets an age of
  // exactly 0.
  const double now = session.env->unix_seconds();
  auto megolm = megolm_session_from_json(*stored, now);
  if (!megolm || !megolm_session_reusable(*megolm, now)) return std::nullopt;
  return megolm;
}

bool store_megolm_session(MatrixSession& session, std::string_view room_id,
                          const MegolmOutboundSession& megolm) {
  return vault_store(session, megolm_store_key(room_id), megolm_session_to_json(megolm));
}

void megolm_advance(MegolmOutboundSession& session) {
  const std::uint32_t next = session.counter + 1;
  // The part that is re-derived: R0 every 2^24 messages, R1 every 2^16, R2 every 2^8, R3
  // always; the parts after it follow from its old value.
  std::size_t from = 3;
  if (next % (1U << 24) == 0)
    from = 0;
  else if (next % (1U << 16) == 0)
    from = 1;
  else if (next % (1U << 8) == 0)
    from = 2;
  // The seed is a copy because the loop also overwrites the part it came from. For example, going
  // from counter 255 to 256 gives from = 2: R3 and R2 are both derived from the old R2, while R0
  // and R1 stay as they are.
  const SecretBytes seed =
      SecretBytes::copy_of(session.ratchet.view().substr(from * kPartBytes, kPartBytes));
  for (std::size_t part = 4; part-- > from;) {
    const char index = static_cast<char>(part);
    // The part's number is the HMAC message, which makes the parts derived from one seed differ.
    const SecretBytes fresh(e2ee_hmac_sha256(seed.view(), std::string_view(&index, 1)));
    std::memcpy(session.ratchet.data() + part * kPartBytes, fresh.view().data(), kPartBytes);
  }
  session.counter = next;
}

std::string megolm_encrypt(MegolmOutboundSession& session, const json& plaintext) {
  // Invalid UTF-8 is replaced instead of making the JSON writer throw.
  const std::string text = plaintext.dump(-1, ' ', false, json::error_handler_t::replace);
  const MessageKeys keys =
      split_message_keys(hkdf_sha256(session.ratchet.view(), std::nullopt, "MEGOLM_KEYS", 80));
  std::string message(1, static_cast<char>(kMegolmVersion));
  message += pb_varint_field(1, session.counter);
  message += pb_bytes_field(2, aes256_cbc_encrypt(keys.aes_key.view(), keys.iv.view(), text));
  // The MAC covers the version byte and both fields and is cut to 8 bytes. The signature then
  // covers all of that and the MAC, so this order is part of the format.
  message += e2ee_hmac_sha256(keys.hmac_key.view(), message).substr(0, kMegolmMacBytes);
  message += ed25519_sign(session.sk, message);
  // Advancing comes last: the keys and the counter written into the message must belong to the
  // same ratchet state.
  megolm_advance(session);
  return unpadded_base64_encode(message);
}

std::string megolm_export(const MegolmOutboundSession& session) {
  std::string out(1, static_cast<char>(kExportVersion));
  // The counter goes out in four bytes, highest first: 100 becomes 00 00 00 64. The total is 1 + 4
  // + 128 + 32 + 64 = 229 bytes.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(session.counter >> shift & 0xFF));
  out.append(session.ratchet.view());
  out.append(session.sk.public_key());
  out += ed25519_sign(session.sk, out);
  return out;
}

json room_key_content(std::string_view room_id, const MegolmOutboundSession& session) {
  // The raw export is wiped on return, but the content still holds it as 306 base64 characters and
  // must itself be sent encrypted.
  SecretBytes exported(megolm_export(session));
  return json{{"algorithm", kMegolmAlgorithm},
              {"room_id", room_id},
              {"session_id", session.session_id},
              {"session_key", unpadded_base64_encode(exported.view())}};
}

json encrypted_content(const OlmAccount* account, const std::optional<std::string>& device_id,
                       std::string_view session_id, std::string_view ciphertext) {
  return json{{"algorithm", kMegolmAlgorithm},
              {"ciphertext", ciphertext},
              {"sender_key", account ? account->curve25519_b64() : std::string()},
              {"session_id", session_id},
              {"device_id", device_id.value_or("")}};
}

// The room id travels inside the ciphertext, so a receiving client can compare it with the room
// the event arrived in.
json room_message_plaintext(std::string_view room_id, const json& content) {
  return json{{"type", "m.room.message"}, {"content", content}, {"room_id", room_id}};
}

bool encrypted_content_fits(const json& content, std::string_view room_id) {
  // The size is taken from the finished JSON, so base64 growth counts: 45,000 bytes of ciphertext
  // already take 60,000 characters. A size equal to the budget still fits.
  const std::size_t size = content.dump(-1, ' ', false, json::error_handler_t::replace).size();
  if (size <= kEncryptedEventBudget) return true;
  std::string text = fmt::format(
      "Matrix E2EE: encrypted event for room {} is {} bytes, over the safe {}-byte budget; "
      "message not sent.",
      room_id, size, kEncryptedEventBudget);
  log::warn(kFlowLog, "{}", text);
  warning_push(std::move(text));
  return false;
}

}  // namespace tidewing::services::matrix::e2ee
