/*
 * Turns each incoming to-device event into a SasStep and then carries that step out, which keeps
 * protocol decisions apart from network calls. sas_event_step filters the event and hands it to a
 * handler, which updates the one SasState and returns sends, a request to take up or a verified
 * mark. SasStart::step counts from 1 to 4, and the key and MAC handlers refuse an event that comes
 * at another step. Two runners execute steps: the chain form moves session and state through
 * continuations, the driver form loops over calls that answer at once. Both must treat a step
 * alike.
 */
#include "services/matrix/e2ee/sas.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/log.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/e2ee/devices.hpp"

namespace tidewing::services::matrix::e2ee {

namespace sas {

using nlohmann::json;

constexpr std::size_t kMaxIdLength = 512;
constexpr std::size_t kMaxKeyMembers = 8;
constexpr std::size_t kMaxMacMembers = 10;
constexpr std::size_t kSasBytes = 5;
constexpr Duration kDefaultLongPoll = std::chrono::seconds(2);
// Added to every request time-out, so a cancel sent with no time left still gets two seconds.
constexpr Duration kTimeoutSlack = std::chrono::seconds(2);

constexpr std::string_view kUnexpected = "m.unexpected_message";
constexpr std::string_view kUnknownMethod = "m.unknown_method";
constexpr std::string_view kInvalidMessage = "m.invalid_message";
constexpr std::string_view kKeyMismatch = "m.key_mismatch";

constexpr std::string_view kInvalidKeyReason = "Invalid SAS public key";
constexpr std::string_view kMacReason = "SAS device key MAC did not match";

// The pointer refers into the given object, so it must not outlive that object. A value that is
// not an object counts as having no members.
const json* member_of(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The member as a text, or none when it is missing or not a text.
std::optional<std::string> text_of(const json& object, std::string_view name) {
  const json* value = member_of(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-empty text of at most 512 characters.
std::optional<std::string> id_of(const json& object, std::string_view name) {
  // The size is counted in bytes of UTF-8, so text outside ASCII reaches the limit with fewer
  // characters.
  auto text = text_of(object, name);
  if (!text || text->empty() || text->size() > kMaxIdLength) return std::nullopt;
  return text;
}

// An array holding the text, the text itself, or an object with it as a member name.
bool offers(const json* value, std::string_view wanted) {
  if (!value) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == wanted;
  if (value->is_object()) return value->contains(wanted);
  if (value->is_array())
    return std::any_of(value->begin(), value->end(), [&](const json& item) {
      return item.is_string() && item.get_ref<const std::string&>() == wanted;
    });
  return false;
}

// Null, false, zero, an empty text and an empty array or object all count as no value. The stored
// device binding is judged with this before it is copied or compared.
bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The text members of a key object, when it has at most 8 members.
void take_keys(const json* keys, SasKnownKeys& out) {
  // An object over the limit is ignored as a whole rather than cut short, so no partial key set is
  // taken from it.
  if (!keys || !keys->is_object() || keys->size() > kMaxKeyMembers) return;
  for (const auto& [name, value] : keys->items())
    if (value.is_string()) out[name] = value.get<std::string>();
}

SasSend to_peer(const SasState& state, std::string_view type, json content,
                bool after_deadline = false) {
  return SasSend{std::string(type), state.peer_user, state.peer_device, std::move(content),
                 after_deadline};
}

SasStep step_with(SasOutcome outcome) {
  SasStep step;
  step.outcome = outcome;
  return step;
}

// Ends the attempt without sending anything back: the step has no sends, and the transaction is
// already over for the other device.
SasStep on_cancel_received(const json& content) {
  const auto reason = text_of(content, "reason");
  std::string text = fmt::format("Matrix E2EE SAS verification was cancelled: {}",
                                 reason && !reason->empty() ? *reason : "unspecified reason");
  service_warning(kSasLog, std::move(text));  // the reason is the other device's
  return step_with(SasOutcome::Stop);
}

// The peer's done may come before or after its MAC. Here it verifies only when the MAC has already
// passed (step 4). Otherwise the flag is kept, and on_sas_mac completes the verification once the
// MAC is checked.
SasStep on_done(SasState& state) {
  state.done_received = true;
  SasStep step;
  step.mark_verified = state.start && state.start->step == 4;
  return step;
}

SasStep on_request(SasState& state, const json& content, std::string_view sender, const Env& env) {
  const auto now_ms = static_cast<std::int64_t>(env.unix_millis());
  auto request = read_sas_request(content, sender, now_ms);
  if (!request) return step_with(SasOutcome::Continue);
  // Nothing is running, so the request is taken up. The state stays untouched until send_sas_ready
  // fills it, after the device-key query has answered.
  if (!state.transaction_id) {
    SasStep step;
    step.take_up = std::move(request);
    return step;
  }
  if (state.peer_user == request->sender && state.peer_device == request->from_device) {
    // The same request delivered again must not restart or cancel the verification it began.
    if (*state.transaction_id == request->transaction_id) return step_with(SasOutcome::Continue);
    // The cancel is built before the state is cleared, because cancel_sas reads the old
    // transaction id and the peer from it.
    SasStep step =
        cancel_sas(state, kUnexpected, "A newer verification request superseded this one");
    // The deadline belongs to the whole attempt, not to one transaction, so a newer request does
    // not gain extra time.
    const auto deadline = state.deadline;
    state = SasState{};
    state.deadline = deadline;
    // cancel_sas gives Stop, which would describe the old transaction only. Its sends_required
    // stays false, so a failed cancel does not keep the new request from being taken up.
    step.outcome = SasOutcome::Continue;
    step.take_up = std::move(request);
    return step;
  }
  // Another device asks while one verification runs: only the newcomer is turned away, and the
  // running state is left as it is.
  return decline_sas_request(*request);
}

}  // namespace sas

using nlohmann::json;

// A missing id or account becomes an empty text. sas_event_step ignores every event while the user
// id is empty.
SasIdentity sas_identity(const MatrixSession& session, const OlmAccount* account) {
  return SasIdentity{session.user_id.value_or(std::string()),
                     session.device_id.value_or(std::string()),
                     account ? account->ed25519_b64() : std::string()};
}

std::optional<SasRequest> read_sas_request(const json& content, std::string_view sender,
                                           std::int64_t now_ms) {
  const json* timestamp = sas::member_of(content, "timestamp");
  auto transaction = sas::id_of(content, "transaction_id");
  auto from_device = sas::id_of(content, "from_device");
  const json* methods = sas::member_of(content, "methods");
  // The timestamp must be a whole number; 1.5 or "1" is refused. The method list is searched by
  // JSON equality, so items that are not texts simply do not match.
  if (!timestamp || !timestamp->is_number_integer() || !transaction || !from_device || !methods ||
      !methods->is_array() ||
      std::find(methods->begin(), methods->end(), json(kSasMethod)) == methods->end())
    return std::nullopt;
  // Compared in 128 bits, so that no timestamp overflows the window arithmetic.
  const __int128 at = timestamp->is_number_unsigned()
                          ? static_cast<__int128>(timestamp->get<std::uint64_t>())
                          : static_cast<__int128>(timestamp->get<std::int64_t>());
  // Both ends of the window are included. With now_ms at 1,000,000, timestamps from 400,000 to
  // 1,300,000 pass, while 399,999 and 1,300,001 are skipped.
  const __int128 now = now_ms;
  if (at < now - kSasRequestMaxAgeMs || at > now + kSasRequestMaxAheadMs) return std::nullopt;
  return SasRequest{std::string(sender), std::move(*from_device), std::move(*transaction)};
}

SasStep sas_event_step(SasState& state, const SasIdentity& own, const json& event, const Env& env) {
  if (!event.is_object()) return sas::step_with(SasOutcome::Continue);
  const auto type = sas::text_of(event, "type").value_or(std::string());
  const auto sender = sas::text_of(event, "sender");
  const json* content_member = sas::member_of(event, "content");
  const json content = content_member ? *content_member : json::object();
  // Only events from the session's own user id go further, so no other user can start, advance or
  // cancel a verification here.
  if (own.user_id.empty() || !sender || *sender != own.user_id || !content.is_object())
    return sas::step_with(SasOutcome::Continue);
  // Requests are handled before the transaction check below, since a new request carries an id
  // that the state does not know yet.
  if (type == kSasRequestType) return sas::on_request(state, content, *sender, env);

  const auto transaction = sas::text_of(content, "transaction_id");
  if (!state.transaction_id || !transaction || *transaction != *state.transaction_id ||
      *sender != state.peer_user)
    return sas::step_with(SasOutcome::Continue);
  if (type == kSasStartType) return on_sas_start(state, own, content, env);
  if (type == kSasCancelType) return sas::on_cancel_received(content);
  // A start and a cancel are legal before the start record exists. Any other type of the running
  // transaction at this point ends it, and the handlers below can count on state.start being set.
  if (!state.start) return cancel_sas(state, sas::kUnexpected, "SAS verification has not started");
  if (type == kSasKeyType) return on_sas_key(state, own, content);
  if (type == kSasMacType) return on_sas_mac(state, content);
  if (type == kSasDoneType) return sas::on_done(state);
  return sas::step_with(SasOutcome::Continue);
}

json sas_keys_query_body(const SasRequest& request) {
  return json{{"device_keys", {{request.sender, json::array({request.from_device})}}}};
}

std::optional<SasKnownKeys> on_sas_device_keys(const SasRequest& request, bool ok,
                                               const json& answer) {
  if (!ok || !answer.is_object()) return std::nullopt;
  const json* all = sas::member_of(answer, "device_keys");
  const json* by_user = all ? sas::member_of(*all, request.sender) : nullptr;
  const json* device = by_user ? sas::member_of(*by_user, request.from_device) : nullptr;
  // The device entry has to pass verify_device_keys before its keys are read. A user or device
  // missing from the answer ends here as well.
  if (!device || !verify_device_keys(*device, request.sender, request.from_device))
    return std::nullopt;
  // Device and master keys share one map by key id, because a MAC event may name either kind and
  // check_sas_mac looks up each name here.
  SasKnownKeys keys;
  sas::take_keys(sas::member_of(*device, "keys"), keys);
  const json* masters = sas::member_of(answer, "master_keys");
  const json* master = masters ? sas::member_of(*masters, request.sender) : nullptr;
  if (master) sas::take_keys(sas::member_of(*master, "keys"), keys);
  return keys;
}

SasStep send_sas_ready(SasState& state, const SasIdentity& own, const SasRequest& request,
                       const std::optional<SasKnownKeys>& keys) {
  // Without keys no later MAC could be checked, so the attempt stops before a ready is sent.
  if (!keys || keys->empty()) return sas::step_with(SasOutcome::Stop);
  // Everything from an earlier transaction is dropped, including its start, known keys and done
  // flag; a leftover done flag would let the next MAC check verify without a new done. Only the
  // deadline is carried over.
  const auto deadline = state.deadline;
  state = SasState{};
  state.deadline = deadline;
  state.transaction_id = request.transaction_id;
  state.peer_user = request.sender;
  state.peer_device = request.from_device;
  state.known_keys = *keys;
  SasStep step;
  step.sends.push_back(sas::to_peer(state, kSasReadyType,
                                    json{{"transaction_id", request.transaction_id},
                                         {"from_device", own.device_id},
                                         {"methods", json::array({kSasMethod})}}));
  return step;
}

SasStep decline_sas_request(const SasRequest& request) {
  SasStep step;
  // The refusal is a courtesy. The outcome stays Continue, so the active verification goes on
  // whether or not this send succeeds.
  step.sends_required = false;
  step.sends.push_back(SasSend{std::string(kSasCancelType), request.sender, request.from_device,
                               json{{"transaction_id", request.transaction_id},
                                    {"code", sas::kUnexpected},
                                    {"reason", "Another verification is already active"}},
                               true});
  return step;
}

// Leaves the state as it is; a caller that wants to go on with another request must reset it.
// Without a transaction there is nobody to tell, and the step is a bare Stop.
SasStep cancel_sas(const SasState& state, std::string_view code, std::string_view reason) {
  SasStep step = sas::step_with(SasOutcome::Stop);
  step.sends_required = false;
  if (state.transaction_id)
    step.sends.push_back(sas::to_peer(
        state, kSasCancelType,
        json{{"transaction_id", *state.transaction_id}, {"code", code}, {"reason", reason}}, true));
  return step;
}

SasStep on_sas_start(SasState& state, const SasIdentity& own, const json& content, const Env& env) {
  if (!state.transaction_id) return sas::step_with(SasOutcome::Continue);
  // Accepting a second start would replace the key pair and the commitment already sent to the
  // peer.
  if (state.start)
    return cancel_sas(state, sas::kUnexpected, "SAS verification was already started");
  // A fresh key pair for each transaction. It is drawn before the parameters are checked, which is
  // why the refusal below wipes it.
  SecretBytes secret = SecretBytes::random(env, 32);
  const auto transaction = sas::id_of(content, "transaction_id");
  const auto from_device = sas::text_of(content, "from_device");
  // The start has to come from the device whose request was taken up and has to offer each
  // algorithm that the accept names. One missing offer refuses it all; there is no fallback
  // choice.
  const bool supported =
      content.is_object() && transaction && !state.peer_device.empty() && from_device &&
      *from_device == state.peer_device && sas::text_of(content, "method") == kSasMethod &&
      sas::offers(sas::member_of(content, "key_agreement_protocols"), kSasKeyAgreement) &&
      sas::offers(sas::member_of(content, "hashes"), kSasHash) &&
      sas::offers(sas::member_of(content, "message_authentication_codes"), kSasMac) &&
      sas::offers(sas::member_of(content, "short_authentication_string"), kSasDecimal);
  if (!supported) {
    secret.wipe();
    return cancel_sas(state, sas::kUnknownMethod, "Unsupported SAS verification parameters");
  }
  const std::string own_public = unpadded_base64_encode(x25519_public_key_of(secret));
  // The hash covers our public key text followed by the canonical JSON of the start content. It
  // goes out in the accept, while the key itself waits until on_sas_key has the peer's key. The
  // peer can then check that our key was fixed before we saw theirs.
  const std::string commitment =
      unpadded_base64_encode(e2ee_sha256_digest(own_public + canonical_json(content)));
  SasStart start;
  start.own_user = own.user_id;
  start.own_device = own.device_id;
  start.peer_user = state.peer_user;
  start.peer_device = state.peer_device;
  start.transaction_id = *state.transaction_id;
  start.content = content;
  start.own_public = own_public;
  // The secret moves into the record after the public key was derived from it, and on_sas_key
  // needs it there for the key agreement.
  start.own_secret = std::move(secret);
  start.step = 1;
  state.start = std::move(start);
  SasStep step;
  step.sends.push_back(
      sas::to_peer(state, kSasAcceptType,
                   json{{"transaction_id", *state.transaction_id},
                        {"key_agreement_protocol", kSasKeyAgreement},
                        {"hash", kSasHash},
                        {"message_authentication_code", kSasMac},
                        {"short_authentication_string", json::array({kSasDecimal})},
                        {"commitment", commitment}}));
  return step;
}

// Both devices must build this text byte for byte alike, or their codes differ. The peer comes
// first because it sent the start. peer_public must be set before the call, since a missing key is
// written as an empty text.
std::string sas_bytes_info(const SasStart& start) {
  return fmt::format("MATRIX_KEY_VERIFICATION_SAS|{}|{}|{}|{}|{}|{}|{}", start.peer_user,
                     start.peer_device, start.peer_public.value_or(std::string()), start.own_user,
                     start.own_device, start.own_public, start.transaction_id);
}

// Five bytes give 40 bits: three groups of 13 bits from the top, with the lowest bit unused.
// Adding 1000 makes each number four digits long. The bytes 00 08 00 40 02 set bits 27, 14 and 1,
// so each group is 1 and the result is 1001, 1001, 1001.
std::array<int, 3> sas_decimal(std::string_view bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < sas::kSasBytes && i < bytes.size(); ++i)
    n = n << 8 | static_cast<std::uint8_t>(bytes[i]);
  return {static_cast<int>((n >> 27 & 0x1FFF) + 1000), static_cast<int>((n >> 14 & 0x1FFF) + 1000),
          static_cast<int>((n >> 1 & 0x1FFF) + 1000)};
}

SasStep on_sas_key(SasState& state, const SasIdentity& own, const json& content) {
  if (!state.transaction_id || !state.start) return sas::step_with(SasOutcome::Continue);
  SasStart& start = *state.start;
  const auto invalid = [&] {
    return cancel_sas(state, sas::kInvalidMessage, sas::kInvalidKeyReason);
  };
  // Only the first key event is accepted. A second one would change the shared secret after the
  // code was logged and our MAC prepared.
  if (start.step != 1) return invalid();
  const auto key = sas::id_of(content, "key");
  if (!key) return invalid();
  const auto decoded = unpadded_base64_decode(*key);
  if (!decoded) return invalid();
  auto shared = x25519_shared_secret(start.own_secret, *decoded);
  if (!shared) return invalid();
  start.shared = std::move(*shared);
  start.has_shared = true;
  // The key is kept as the text received, not encoded again, because that text goes into
  // sas_bytes_info and must match the peer's own copy.
  start.peer_public = *key;
  start.step = 2;

  // Must follow the assignments above: it reads the shared secret, and the info text contains
  // peer_public.
  const SecretBytes sas_bytes =
      hkdf_sha256(start.shared.view(), std::nullopt, sas_bytes_info(start), sas::kSasBytes);
  const auto numbers = sas_decimal(sas_bytes.view());

  const std::string key_id = fmt::format("ed25519:{}", start.own_device);
  const SasParty me{start.own_user, start.own_device};
  const SasParty peer{start.peer_user, start.peer_device};
  // The shared secret is set, so neither MAC can fail.
  const std::string key_mac = *sas_mac(start, own.ed25519, key_id, me, peer);
  // The second MAC covers the list of key ids. We present one key, so the list is the key id
  // alone, without a comma.
  const std::string ids_mac = *sas_mac(start, key_id, "KEY_IDS", me, peer);
  start.step = 3;
  log::info(kSasLog, "Matrix E2EE SAS code (compare against your other device): {}-{}-{}",
            numbers[0], numbers[1], numbers[2]);
  SasStep step;
  // The key goes first, because the peer needs it to derive the shared secret before it can check
  // the MAC. Both sends are required, so if the key fails, the MAC is not sent.
  step.sends.push_back(
      sas::to_peer(state, kSasKeyType,
                   json{{"transaction_id", start.transaction_id}, {"key", start.own_public}}));
  step.sends.push_back(sas::to_peer(state, kSasMacType,
                                    json{{"transaction_id", start.transaction_id},
                                         {"mac", {{key_id, key_mac}}},
                                         {"keys", ids_mac}}));
  return step;
}

// Derives a separate HMAC key for each direction and key id, then authenticates the message with
// it. Swapping sender and recipient gives another MAC, so one side's MAC cannot be returned as the
// other's.
CryptoResult<std::string> sas_mac(const SasStart& start, std::string_view message,
                                  std::string_view key_id, SasParty sender, SasParty recipient) {
  if (!start.has_shared) return std::unexpected(CryptoError{"SAS shared secret missing"});
  // The parts are joined without separators, and the peer has to join them in the same order:
  // sender, recipient, transaction, key id.
  const std::string info =
      fmt::format("MATRIX_KEY_VERIFICATION_MAC{}{}{}{}{}{}", sender.first, sender.second,
                  recipient.first, recipient.second, start.transaction_id, key_id);
  const SecretBytes key = hkdf_sha256(start.shared.view(), std::nullopt, info, 32);
  return unpadded_base64_encode(e2ee_hmac_sha256(key.view(), message));
}

bool sas_mac_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without a call, since an empty view may hold a null pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks the shape first, then the MAC over the list of key ids, then each key's own MAC. A single
// failure rejects the whole event and leaves the step at 3.
bool check_sas_mac(SasStart& start, const json& content, const SasKnownKeys& known) {
  if (start.step != 3 || !content.is_object() ||
      sas::text_of(content, "transaction_id") != start.transaction_id)
    return false;
  const json* macs = sas::member_of(content, "mac");
  if (!macs || !macs->is_object() || macs->empty() || macs->size() > sas::kMaxMacMembers)
    return false;
  // Each value is proved to be a text here, since get_ref in the loop below would throw on any
  // other type.
  for (const auto& [name, value] : macs->items())
    if (!value.is_string() || value.get_ref<const std::string&>().size() > sas::kMaxIdLength)
      return false;
  // MACs for other keys alone, such as a master key, do not prove the device being verified.
  if (!macs->contains(fmt::format("ed25519:{}", start.peer_device))) return false;
  const auto keys = sas::id_of(content, "keys");
  if (!keys) return false;
  const SasParty peer{start.peer_user, start.peer_device};
  const SasParty me{start.own_user, start.own_device};
  std::vector<std::string> names;
  for (const auto& [name, _] : macs->items()) names.push_back(name);
  // The id list is authenticated in sorted order, joined by commas: members ed25519:B and
  // ed25519:A give "ed25519:A,ed25519:B". Another order would give another MAC.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back(',');
    joined += name;
  }
  // The parties are swapped compared with on_sas_key, because here the peer is the sender.
  const auto ids_mac = sas_mac(start, joined, "KEY_IDS", peer, me);
  if (!ids_mac || !sas_mac_equal(*keys, *ids_mac)) return false;
  for (const auto& [name, value] : macs->items()) {
    const auto key = known.find(name);
    // A key id that the /keys/query answer did not contain fails the event; it is not skipped.
    if (key == known.end()) return false;
    // The MAC is computed over the key text known from the query. A match shows that the peer
    // holds the same key text for that id.
    const auto expected = sas_mac(start, key->second, name, peer, me);
    if (!expected || !sas_mac_equal(value.get_ref<const std::string&>(), *expected)) return false;
  }
  start.step = 4;
  return true;
}

// A failed check cancels with one fixed reason, whatever the cause. The step must be 3, so a
// repeated MAC event after success also ends in a cancel.
SasStep on_sas_mac(SasState& state, const json& content) {
  if (!state.start || !check_sas_mac(*state.start, content, state.known_keys))
    return cancel_sas(state, sas::kKeyMismatch, sas::kMacReason);
  SasStep step;
  step.sends.push_back(
      sas::to_peer(state, kSasDoneType, json{{"transaction_id", state.start->transaction_id}}));
  // True when the peer's done came early. Otherwise the outcome is Continue, and on_done marks the
  // binding when the done arrives. Our own done is a required send, so its failure leaves the
  // binding unmarked.
  step.mark_verified = state.done_received;
  return step;
}

SasOutcome mark_binding_verified(MatrixSession& session) {
  const auto binding = session.read(kDeviceBindingKey);
  if (!binding || !sas::truthy(*binding) || !session.store) return SasOutcome::Stop;
  // The binding value itself is stored, not a flag. When the device binding changes later,
  // device_verified turns false without any clean-up. The lifetime of 1,728,000 seconds is 20
  // days.
  session.write(kVerifiedBindingKey, *binding, kVerifiedBindingTtlSeconds);
  return SasOutcome::Verified;
}

bool device_verified(const MatrixSession& session) {
  const auto binding = session.read(kDeviceBindingKey);
  const auto verified = session.read(kVerifiedBindingKey);
  return binding && sas::truthy(*binding) && verified && *verified == *binding;
}

std::optional<SasLimits> sas_request_limits(std::optional<MonoTime> deadline, MonoTime now,
                                            std::optional<Duration> long_poll,
                                            bool after_deadline) {
  // A missing deadline counts as no time left, so without one only sends marked after_deadline get
  // limits. A deadline in the past is raised to zero rather than going negative.
  Duration left = deadline ? std::max(Duration::zero(), *deadline - now) : Duration::zero();
  left = std::min(left, Duration(kSasWaitLimit));
  if (left == Duration::zero() && !after_deadline) return std::nullopt;
  SasLimits limits;
  // With 10 seconds left and no long_poll, the time-out is min(10, 2) + 2 = 4 seconds and the
  // retry window 10. With a 30-second long_poll it is 12 seconds. A cancel after the deadline gets
  // 2 seconds and a zero retry window.
  limits.timeout = std::min(left, long_poll.value_or(sas::kDefaultLongPoll)) + sas::kTimeoutSlack;
  limits.retry_window = left;
  return limits;
}

std::optional<MatrixRequestSpec> sas_send_spec(const SasSend& send, const SasState& state,
                                               const Env& env, MonoTime now) {
  const auto limits = sas_request_limits(state.deadline, now, std::nullopt, send.after_deadline);
  if (!limits) return std::nullopt;
  std::string transaction = env.random_uuid();
  std::erase(transaction, '-');
  MatrixRequestSpec spec;
  spec.method = HttpMethod::Put;
  spec.target = ClientPath{fmt::format("/sendToDevice/{}/{}", send.event_type, transaction)};
  // The nested braces build {"messages": {user: {device: content}}}, so the event is addressed to
  // one device.
  spec.body = json{{"messages", {{send.user_id, {{send.device_id, send.content}}}}}};
  spec.response_limit = limits->response_limit;
  spec.timeout = limits->timeout;
  spec.retry_window = limits->retry_window;
  return spec;
}

std::optional<MatrixRequestSpec> sas_keys_query_spec(const SasRequest& request,
                                                     const SasState& state, MonoTime now) {
  const auto limits = sas_request_limits(state.deadline, now, std::nullopt, false);
  if (!limits) return std::nullopt;
  MatrixRequestSpec spec = matrix_post_json("/keys/query", sas_keys_query_body(request));
  spec.response_limit = limits->response_limit;
  spec.timeout = limits->timeout;
  spec.retry_window = limits->retry_window;
  return spec;
}

bool sas_deadline_passed(const SasState& state, MonoTime now) {
  return state.deadline && now >= *state.deadline;
}

namespace sas {

SasIdentity own_of(const MatrixSession& session) {
  return sas_identity(session, session.account ? &*session.account : nullptr);
}

// After the sends of a step: the request it takes up, else its outcome.
PlanStep after_sends(MatrixSession session, SasState state, SasStep step, SasContinuation next) {
  // A request to take up comes before both the outcome and mark_verified, neither of which is
  // looked at in this case.
  if (step.take_up) {
    // Built while state and step are still whole, since both are moved into the callback below.
    auto spec = sas_keys_query_spec(*step.take_up, state, monotonic_now());
    if (!spec) return next(std::move(session), std::move(state), SasOutcome::Stop);
    return matrix_request(std::move(session), std::move(*spec),
                          [state = std::move(state), request = std::move(*step.take_up),
                           next = std::move(next)](MatrixSession s, MatrixResponse r) mutable {
                            const auto keys = on_sas_device_keys(request, r.ok, r.body);
                            SasStep ready = send_sas_ready(state, own_of(s), request, keys);
                            // The ready step takes up no further request, so this second pass ends
                            // with its send and outcome.
                            return run_sas_step(std::move(s), std::move(state), std::move(ready),
                                                std::move(next));
                          });
  }
  const SasOutcome outcome = step.mark_verified ? mark_binding_verified(session) : step.outcome;
  return next(std::move(session), std::move(state), outcome);
}

// Sends one event per call and goes on from the reply with the next index, so the order holds and
// no two sends overlap.
PlanStep send_from(MatrixSession session, SasState state, SasStep step, std::size_t index,
                   SasContinuation next) {
  if (index >= step.sends.size())
    return after_sends(std::move(session), std::move(state), std::move(step), std::move(next));
  // Copied, because the whole step moves into the callback that continues with the next index.
  SasSend send = step.sends[index];
  return send_sas_event(std::move(session), std::move(state), std::move(send),
                        [step = std::move(step), index, next = std::move(next)](
                            MatrixSession s, SasState st, bool sent) mutable {
                          // A required send that fails skips the rest of the step, including a
                          // request to take up and the verified mark.
                          if (!sent && step.sends_required)
                            return next(std::move(s), std::move(st), SasOutcome::Stop);
                          return send_from(std::move(s), std::move(st), std::move(step), index + 1,
                                           std::move(next));
                        });
}

PlanStep events_from(MatrixSession session, SasState state, json events, std::size_t index,
                     SasContinuation next) {
  // Read anew on each entry, since the session has been through the chain between two events.
  const SasIdentity own = own_of(session);
  while (events.is_array() && index < events.size()) {
    // The index advances before the step runs, so the callback below resumes at the next event and
    // not at this one.
    SasStep step = sas_event_step(state, own, events[index++], *session.env);
    if (step.sends.empty() && !step.take_up) {
      // Nothing to send: the event is handled here, without a round through the chain.
      const SasOutcome outcome = step.mark_verified ? mark_binding_verified(session) : step.outcome;
      if (outcome != SasOutcome::Continue)
        return next(std::move(session), std::move(state), outcome);
      // The deadline is checked after an event, so the first one is handled even when time is
      // already up. Leaving the loop gives Continue; the caller has to check the deadline itself
      // to tell this from a used-up list.
      if (sas_deadline_passed(state, monotonic_now())) break;
      continue;
    }
    return run_sas_step(
        std::move(session), std::move(state), std::move(step),
        [events = std::move(events), index, next = std::move(next)](MatrixSession s, SasState st,
                                                                    SasOutcome outcome) mutable {
          if (outcome != SasOutcome::Continue || sas_deadline_passed(st, monotonic_now()))
            return next(std::move(s), std::move(st), outcome);
          return events_from(std::move(s), std::move(st), std::move(events), index,
                             std::move(next));
        });
  }
  return next(std::move(session), std::move(state), SasOutcome::Continue);
}

}  // namespace sas

PlanStep send_sas_event(MatrixSession session, SasState state, SasSend send, SasSent next) {
  // The spec is made before the session moves. session.env is dereferenced here, so it must be
  // set.
  auto spec = sas_send_spec(send, state, *session.env, monotonic_now());
  if (!spec) return next(std::move(session), std::move(state), false);
  return matrix_request(std::move(session), std::move(*spec),
                        [state = std::move(state), next = std::move(next)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return next(std::move(s), std::move(state), r.ok);
                        });
}

PlanStep run_sas_step(MatrixSession session, SasState state, SasStep step, SasContinuation next) {
  return sas::send_from(std::move(session), std::move(state), std::move(step), 0, std::move(next));
}

PlanStep process_sas_events(MatrixSession session, SasState state, json events,
                            SasContinuation next) {
  return sas::events_from(std::move(session), std::move(state), std::move(events), 0,
                          std::move(next));
}

SasOutcome run_sas_step(SasState& state, const SasIdentity& own, SasStep step, SasDriver& driver) {
  for (const SasSend& send : step.sends) {
    const bool sent = driver.send(send);
    if (!sent && step.sends_required) return SasOutcome::Stop;
  }
  if (step.take_up) {
    const auto answer = driver.query_keys(sas_keys_query_body(*step.take_up));
    // A failed call passes a null JSON along with ok as false. That gives no keys, and
    // send_sas_ready then stops.
    const auto keys =
        on_sas_device_keys(*step.take_up, answer.has_value(), answer.value_or(json()));
    // Goes one level deep only, since the step from send_sas_ready never carries a take_up.
    return run_sas_step(state, own, send_sas_ready(state, own, *step.take_up, keys), driver);
  }
  if (step.mark_verified) return driver.mark_verified();
  return step.outcome;
}

SasOutcome process_sas_events(SasState& state, const SasIdentity& own, const json& events,
                              SasDriver& driver) {
  if (!events.is_array()) return SasOutcome::Continue;
  for (const json& event : events) {
    // The event step is evaluated as an argument, so the state is already updated when its sends
    // go out.
    const SasOutcome outcome =
        run_sas_step(state, own, sas_event_step(state, own, event, driver.env()), driver);
    if (outcome != SasOutcome::Continue) return outcome;
    if (driver.deadline_passed()) break;
  }
  return SasOutcome::Continue;
}

}  // namespace tidewing::services::matrix::e2ee
