// The short-authentication-string verification of the Matrix device, as the responder only:
// a request from one of the user's own devices is taken up, its start accepted, the ephemeral
// keys exchanged, the decimal code logged for the human to compare, the MACs exchanged and
// checked, and the verified device binding recorded.
//
// The event handling works on JSON events and on the state of the one verification a send may
// run, and makes no request: each handled event gives a `SasStep`, the to-device events to send,
// in order, and what happens after them. The chain forms of `run_sas_step` and
// `process_sas_events` carry the steps out through the Matrix client chain (the /sync wait of
// the automatic verification hands them its events); the `SasDriver` forms do the same through
// calls that answer at once.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runner.hpp"
#include "services/matrix/e2ee/mod.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix::e2ee {

inline constexpr std::string_view kSasLog = "tidewing::services::matrix::e2ee::sas";
inline constexpr std::string_view kVerifiedBindingKey = "e2ee_verified_binding";

inline constexpr std::string_view kSasMethod = "m.sas.v1";
inline constexpr std::string_view kSasKeyAgreement = "curve25519-hkdf-sha256";
inline constexpr std::string_view kSasHash = "sha256";
inline constexpr std::string_view kSasMac = "hkdf-hmac-sha256.v2";
inline constexpr std::string_view kSasDecimal = "decimal";

inline constexpr std::string_view kSasRequestType = "m.key.verification.request";
inline constexpr std::string_view kSasReadyType = "m.key.verification.ready";
inline constexpr std::string_view kSasStartType = "m.key.verification.start";
inline constexpr std::string_view kSasAcceptType = "m.key.verification.accept";
inline constexpr std::string_view kSasKeyType = "m.key.verification.key";
inline constexpr std::string_view kSasMacType = "m.key.verification.mac";
inline constexpr std::string_view kSasDoneType = "m.key.verification.done";
inline constexpr std::string_view kSasCancelType = "m.key.verification.cancel";

// A request is answered when its timestamp lies within this window around the current time.
inline constexpr std::int64_t kSasRequestMaxAgeMs = 600'000;
inline constexpr std::int64_t kSasRequestMaxAheadMs = 300'000;
// The longest wait of one attempt.
inline constexpr Duration kSasWaitLimit = std::chrono::seconds(120);
inline constexpr std::int64_t kVerifiedBindingTtlSeconds = 1'728'000;

enum class SasOutcome { Stop = 0, Verified = 1, Continue = 2 };

// key id ("ed25519:DEVICE" or a master key) -> key text
using SasKnownKeys = std::map<std::string, std::string>;

// The accepted start and everything the key exchange adds to it.
struct SasStart {
  std::string own_user;
  std::string own_device;
  std::string peer_user;
  std::string peer_device;
  std::string transaction_id;
  nlohmann::json content;  // the start event's content as received
  std::string own_public;  // unpadded base64
  std::optional<std::string> peer_public;
  SecretBytes own_secret;  // 32 bytes
  bool has_shared = false;
  SecretBytes shared;  // 32 bytes once the peer's key came
  // 1 accept sent, 2 peer key received, 3 own key and MAC prepared, 4 peer MAC verified.
  int step = 1;
};

struct SasState {
  std::optional<std::string> transaction_id;
  std::string peer_user;
  std::string peer_device;
  std::optional<SasStart> start;
  SasKnownKeys known_keys;
  bool done_received = false;
  std::optional<MonoTime> deadline;
};

// Who we are: the session's user and device ids (empty when absent) and the account's
// Ed25519 key (unpadded base64, empty without an account).
struct SasIdentity {
  std::string user_id;
  std::string device_id;
  std::string ed25519;
};
SasIdentity sas_identity(const MatrixSession& session, const OlmAccount* account);

// One to-device event to send.
struct SasSend {
  std::string event_type;
  std::string user_id;
  std::string device_id;
  nlohmann::json content;
  bool after_deadline = false;  // cancels go out even when no time is left
};

// A verification request read from an event, waiting for its device-key query.
struct SasRequest {
  std::string sender;
  std::string from_device;
  std::string transaction_id;
};

// What the chain does for one event: the sends in order; with `sends_required` the first
// failed send ends the attempt with stop. Then, when `take_up` is set, the device-key query of
// that request and `send_sas_ready` with its answer; else the outcome, which is
// `mark_binding_verified` when `mark_verified` is set.
struct SasStep {
  std::vector<SasSend> sends;
  bool sends_required = true;
  SasOutcome outcome = SasOutcome::Continue;
  bool mark_verified = false;
  std::optional<SasRequest> take_up;
};

// The request of an event content, or none when the request is to be skipped (a value missing
// or malformed, no "m.sas.v1", a timestamp outside the window around `now_ms`).
std::optional<SasRequest> read_sas_request(const nlohmann::json& content, std::string_view sender,
                                           std::int64_t now_ms);

// One to-device event of a /sync answer.
SasStep sas_event_step(SasState& state, const SasIdentity& own, const nlohmann::json& event,
                       const Env& env);

// {"device_keys": {sender: [from_device]}}
nlohmann::json sas_keys_query_body(const SasRequest& request);
// The known keys of the requesting device from the /keys/query answer (`ok`: the call
// succeeded); none when the device keys fail the checks.
std::optional<SasKnownKeys> on_sas_device_keys(const SasRequest& request, bool ok,
                                               const nlohmann::json& answer);
// Takes the request up and sends the ready; stop without usable keys.
SasStep send_sas_ready(SasState& state, const SasIdentity& own, const SasRequest& request,
                       const std::optional<SasKnownKeys>& keys);
SasStep decline_sas_request(const SasRequest& request);
// A cancel to the peer when a transaction runs; the outcome is stop either way.
SasStep cancel_sas(const SasState& state, std::string_view code, std::string_view reason);

SasStep on_sas_start(SasState& state, const SasIdentity& own, const nlohmann::json& content,
                     const Env& env);
SasStep on_sas_key(SasState& state, const SasIdentity& own, const nlohmann::json& content);
// The peer's MAC event: the check, then the own done.
SasStep on_sas_mac(SasState& state, const nlohmann::json& content);

using SasParty = std::pair<std::string_view, std::string_view>;  // (user id, device id)
// One MAC text (unpadded base64); a failure when the record has no shared secret yet.
CryptoResult<std::string> sas_mac(const SasStart& start, std::string_view message,
                                  std::string_view key_id, SasParty sender, SasParty recipient);
// True when the peer's MAC event is valid; then the step becomes 4.
bool check_sas_mac(SasStart& start, const nlohmann::json& content, const SasKnownKeys& known);
// Constant time over the whole length, lengths compared first.
bool sas_mac_equal(std::string_view a, std::string_view b);

// "MATRIX_KEY_VERIFICATION_SAS|..." with the starter's values first.
std::string sas_bytes_info(const SasStart& start);
// The three numbers (1000-9191) of 5 SAS bytes.
std::array<int, 3> sas_decimal(std::string_view bytes);

// Copies the stored device binding to the verified binding: verified, or stop without a
// truthy binding or a store.
SasOutcome mark_binding_verified(MatrixSession& session);
// True when the stored device binding is present and truthy and the verified binding equals it.
bool device_verified(const MatrixSession& session);

// The limits of one SAS request from the deadline: none when no time is left and the request
// may not go out after it. `long_poll` is the request's long-poll time-out.
struct SasLimits {
  std::uint64_t response_limit = kMatrixSmallResponseLimit;
  Duration timeout{};
  Duration retry_window{};
};
std::optional<SasLimits> sas_request_limits(std::optional<MonoTime> deadline, MonoTime now,
                                            std::optional<Duration> long_poll, bool after_deadline);
// The PUT /sendToDevice/{type}/{txn} of one send, with a fresh transaction id and the limits.
std::optional<MatrixRequestSpec> sas_send_spec(const SasSend& send, const SasState& state,
                                               const Env& env, MonoTime now);
// The POST /keys/query of a request, with the limits.
std::optional<MatrixRequestSpec> sas_keys_query_spec(const SasRequest& request,
                                                     const SasState& state, MonoTime now);

// The chain's form of the steps: every request goes out through the Matrix client chain, one
// after the other, and the state travels with the session to the continuation.

// Called once with how the step ended.
using SasContinuation = OneShot<PlanStep(MatrixSession, SasState, SasOutcome)>;
// Called once with whether the server accepted the call.
using SasSent = OneShot<PlanStep(MatrixSession, SasState, bool)>;

// One to-device event: PUT /sendToDevice with a fresh transaction id and the limits of the
// deadline; no request (false) when no time is left and the event is not a cancel.
PlanStep send_sas_event(MatrixSession session, SasState state, SasSend send, SasSent next);
// Carries one step out through the chain: its sends in order, the device-key query and ready
// of the request it takes up, then its outcome.
PlanStep run_sas_step(MatrixSession session, SasState state, SasStep step, SasContinuation next);
// The to-device events of one /sync answer, one at a time, each step's requests done before
// the next event; continue when they are used up or the deadline has passed.
PlanStep process_sas_events(MatrixSession session, SasState state, nlohmann::json events,
                            SasContinuation next);
// True once the state's deadline is reached (never without a deadline).
bool sas_deadline_passed(const SasState& state, MonoTime now);

// What `process_sas_events` needs from the chain: the requests and the clock.
class SasDriver {
 public:
  virtual ~SasDriver() = default;
  virtual bool send(const SasSend& send) = 0;
  // The answer of /keys/query; none when the call failed.
  virtual std::optional<nlohmann::json> query_keys(const nlohmann::json& body) = 0;
  virtual SasOutcome mark_verified() = 0;
  virtual bool deadline_passed() = 0;
  virtual const Env& env() = 0;
};

// Carries one step out: its sends, the request it takes up, and its outcome.
SasOutcome run_sas_step(SasState& state, const SasIdentity& own, SasStep step, SasDriver& driver);
// The to-device events of one /sync answer, one at a time; continue when they are used up, and
// the remaining events dropped once the deadline has passed.
SasOutcome process_sas_events(SasState& state, const SasIdentity& own, const nlohmann::json& events,
                              SasDriver& driver);

}  // namespace tidewing::services::matrix::e2ee
