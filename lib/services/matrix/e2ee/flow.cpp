/*
 * Runs the encrypted side of a Matrix send as a chain of plan steps, each moving the session into
 * a request and taking it back in the answer's handler. Device set-up publishes the Olm keys and
 * can wait for a SAS verification; its result is kept in the session and the send goes on either
 * way. An encrypted room then passes through member lookup, key query, key claim, room key
 * delivery and the text event, followed by the attachments one by one. The Megolm session travels
 * along by value and must be stored after every encryption, before the event is sent.
 */
#include "services/matrix/e2ee/flow.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "core/attachment.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/e2ee/attachment.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/sas.hpp"
#include "services/matrix/e2ee/vault.hpp"
#include "services/matrix/server/send.hpp"

namespace tidewing::services::matrix {

namespace flow_local {
constexpr std::int64_t kUnencryptedTtl = 300;
constexpr std::int64_t kMembersTtl = 300;
// The encrypted upload's own request settings.
constexpr Duration kUploadConnectTimeout = std::chrono::seconds(5);
constexpr Duration kUploadReadTimeout = std::chrono::seconds(30);
// 16 * 1024 * 1024 bytes, which is 16 MiB.
constexpr std::uint64_t kUploadAnswerLimit = 16'777'216;
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }
}  // namespace flow_local

// Calls next with true when the device keys are already published, and with false when they cannot
// be uploaded for want of a user or device id. Otherwise the upload's answer decides, in
// on_keys_uploaded.
PlanStep ensure_olm_account(MatrixSession session, EncryptionReady next) {
  if (!session.account) session.account = e2ee::load_or_create_olm_account(session);
  if (e2ee::device_keys_published(session, *session.account)) return next(std::move(session), true);
  if (!flow_local::has_text(session.user_id) || !flow_local::has_text(session.device_id)) {
    service_warning(kFlowLog,
                    "Matrix E2EE: cannot upload keys without user_id and device_id; ensure login "
                    "completes first.");
    return next(std::move(session), false);
  }
  // The body is built in its own statement because it reads the session, which the request below
  // moves away.
  nlohmann::json body =
      e2ee::keys_upload_body(*session.account, *session.env, *session.user_id, *session.device_id);
  return matrix_request(std::move(session), matrix_post_json("/keys/upload", std::move(body)),
                        [next = std::move(next)](MatrixSession s, MatrixResponse r) mutable {
                          return on_keys_uploaded(std::move(next), std::move(s), std::move(r));
                        });
}

// Relies on the account that ensure_olm_account put into the session before the request.
PlanStep on_keys_uploaded(EncryptionReady next, MatrixSession session, MatrixResponse response) {
  const bool ready = e2ee::record_keys_upload_outcome(session, *session.account, response);
  return next(std::move(session), ready);
}

namespace flow_local {

// The closing step of the device set-up: the send goes on, with a warning when the device
// could not be verified.
PlanStep resume_send(MatrixSession session, bool verified, SendResumes next) {
  if (!verified)
    service_warning(kFlowLog,
                    "Matrix E2EE automatic device verification did not complete; continuing "
                    "without confirming device trust.");
  return next(std::move(session));
}

}  // namespace flow_local

// Failure to set up encryption does not stop the send: the flag and the error stay in the session
// and next still runs. Verification is attempted only when the setting asks for it and the device
// is not yet verified.
PlanStep start_autoverify(MatrixSession session, bool ready, SendResumes next) {
  session.e2ee_ready = ready;
  if (!ready) {
    service_warning(kFlowLog,
                    "Matrix E2EE setup failed; encrypted rooms will not receive the message.");
    // An earlier, more specific failure is kept; the general one only fills the gap.
    if (!session.e2ee_failure)
      session.e2ee_failure = NotifyError::service("Matrix E2EE setup failed");
    return next(std::move(session));
  }
  if (!session.settings->autoverify) return next(std::move(session));
  if (e2ee::device_verified(session))
    return flow_local::resume_send(std::move(session), true, std::move(next));
  if (!flow_local::has_text(session.user_id) || !flow_local::has_text(session.device_id) ||
      !session.account)
    return flow_local::resume_send(std::move(session), false, std::move(next));
  std::optional<nlohmann::json> binding = session.read(e2ee::kDeviceBindingKey);
  // The cooldown entry holds the device binding whose last wait failed. The same binding skips
  // another wait, while a changed one, such as after a new login, waits again. Two absent values
  // also compare equal, so with neither entry stored there is no wait.
  if (session.read(kAutoverifyCooldownKey) == binding)
    return flow_local::resume_send(std::move(session), false, std::move(next));

  log::info(e2ee::kSasLog,
            "Matrix E2EE: waiting up to {} seconds for a same-user SAS verification request.",
            std::chrono::duration_cast<std::chrono::seconds>(e2ee::kSasWaitLimit).count());
  e2ee::SasState state;
  // A single deadline covers the whole exchange; each poll works out its remaining time from it,
  // so repeated polls do not extend the wait.
  state.deadline = monotonic_now() + e2ee::kSasWaitLimit;
  // The binding read before the wait is carried along, so a failure is recorded for the same value
  // that the cooldown check compared.
  return sas_wait_step(std::move(session), std::move(state), std::nullopt,
                       [binding = std::move(binding), next = std::move(next)](
                           MatrixSession s, e2ee::SasState, e2ee::SasOutcome outcome) mutable {
                         return finish_autoverify(std::move(s), std::move(binding),
                                                  outcome == e2ee::SasOutcome::Verified,
                                                  std::move(next));
                       });
}

// One round of the verification wait. It polls /sync and, through on_sync_response, comes back
// here with the new batch token until the outcome is something other than Continue or the deadline
// passes.
PlanStep sas_wait_step(MatrixSession session, e2ee::SasState state,
                       std::optional<std::string> since, e2ee::SasContinuation next) {
  const MonoTime now = monotonic_now();
  if (e2ee::sas_deadline_passed(state, now)) {
    // On timeout the cancel step is run, and next is handed to it instead of being called here.
    e2ee::SasStep cancel = e2ee::cancel_sas(state, "m.timeout", "SAS verification timed out");
    return e2ee::run_sas_step(std::move(session), std::move(state), std::move(cancel),
                              std::move(next));
  }
  const Duration left = state.deadline ? *state.deadline - now : Duration::zero();
  // A poll lasts at most two seconds and never beyond the deadline: with 5 seconds left it asks
  // for 2000 ms, with 700 ms left for 700. Without a deadline it asks for 0.
  const auto poll_ms = std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 2000);
  const Duration long_poll = std::chrono::milliseconds(poll_ms);
  const auto limits = e2ee::sas_request_limits(state.deadline, now, long_poll, false);
  // Without limits for another request the wait ends with Stop, and no cancel step is run.
  if (!limits) return next(std::move(session), std::move(state), e2ee::SasOutcome::Stop);
  MatrixRequestSpec spec = matrix_get("/sync");
  spec = with_query_pair(std::move(spec), "timeout", std::to_string(poll_ms));
  spec = with_query_pair(std::move(spec), "filter", std::string(kSasSyncFilter));
  spec = with_query_pair(std::move(spec), "set_presence", "offline");
  // The first poll has no token; later ones pass the previous next_batch, so the server continues
  // from there.
  if (since) spec = with_query_pair(std::move(spec), "since", std::move(*since));
  spec.response_limit = limits->response_limit;
  spec.timeout = limits->timeout;
  spec.retry_window = limits->retry_window;
  return matrix_request(std::move(session), std::move(spec),
                        [state = std::move(state), next = std::move(next)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_sync_response(std::move(state), std::move(next), std::move(s),
                                                  std::move(r));
                        });
}

PlanStep on_sync_response(e2ee::SasState state, e2ee::SasContinuation next, MatrixSession session,
                          MatrixResponse response) {
  // Without a token the next poll could not continue where this one ended, so a failed answer or a
  // missing or empty next_batch ends the wait.
  auto batch = response.ok ? json_string_field(response.body, "next_batch") : std::nullopt;
  if (!batch || batch->empty())
    return next(std::move(session), std::move(state), e2ee::SasOutcome::Stop);
  // An answer without to-device events still goes through process_sas_events, with an empty list.
  nlohmann::json events = nlohmann::json::array();
  if (const auto to_device = response.body.find("to_device");
      to_device != response.body.end() && to_device->is_object()) {
    if (const auto list = to_device->find("events"); list != to_device->end() && list->is_array())
      events = std::move(*list);
  }
  return e2ee::process_sas_events(
      std::move(session), std::move(state), std::move(events),
      [batch = std::move(*batch), next = std::move(next)](MatrixSession s, e2ee::SasState st,
                                                          e2ee::SasOutcome outcome) mutable {
        if (outcome != e2ee::SasOutcome::Continue)
          return next(std::move(s), std::move(st), outcome);
        return sas_wait_step(std::move(s), std::move(st), std::move(batch), std::move(next));
      });
}

PlanStep finish_autoverify(MatrixSession session, std::optional<nlohmann::json> binding,
                           bool verified, SendResumes next) {
  // Only a failed wait starts the cooldown. A missing binding is written as JSON null.
  if (!verified)
    session.write(kAutoverifyCooldownKey, binding.value_or(nullptr), kAutoverifyCooldownSeconds);
  return flow_local::resume_send(std::move(session), verified, std::move(next));
}

// Renews the lifetime of a verified device's stored state, at most once per refresh interval. It
// does nothing unless the device is verified, the session is complete and has a store, and the
// stored binding matches the current user, device and account.
void refresh_autoverify_state(MatrixSession& session) {
  if (!e2ee::device_verified(session) || !flow_local::has_text(session.user_id) ||
      !flow_local::has_text(session.device_id) || !session.account || !session.store)
    return;
  const auto binding = session.read(e2ee::kDeviceBindingKey);
  if (!binding || !binding->is_string() ||
      binding->get_ref<const std::string&>() !=
          e2ee::device_binding_text(session.user_id, session.device_id, &*session.account))
    return;
  const double now = session.env->unix_seconds();
  const auto last = session.read(kAutoverifyRefreshedKey);
  // A missing or non-numeric time counts as 0, which makes a refresh due under any normal clock.
  const double refreshed = last && last->is_number() ? last->get<double>() : 0.0;
  // Written as a negated comparison so that a NaN clock value, for which every ordering test is
  // false, returns here as well.
  if (!(now - refreshed >= static_cast<double>(kAutoverifyRefreshSeconds))) return;
  const std::int64_t ttl = e2ee::kVerifiedBindingTtlSeconds;
  session.write("device_id", *session.device_id, ttl);
  // If the account cannot be stored, the bindings and the refresh time are left as they were, so
  // the next call does not take the refresh as done.
  if (!e2ee::vault_store(session, e2ee::kAccountKey, e2ee::olm_account_to_json(*session.account)))
    return;
  session.write(e2ee::kDeviceBindingKey, *binding, ttl);
  session.write(e2ee::kVerifiedBindingKey, *binding, ttl);
  // JSON has no infinity, so a non-finite time is written as null, which the next call reads as 0.
  session.write(kAutoverifyRefreshedKey,
                std::isfinite(now) ? nlohmann::json(now) : nlohmann::json(nullptr), ttl);
}

// Gives next one of three answers: encrypted, not encrypted, or an error. An unreadable state must
// stay an error, because taking it for unencrypted would send the message in plain text.
PlanStep on_room_encryption_state(std::string room_id, EncryptionKnown next, MatrixSession session,
                                  MatrixResponse response) {
  if (response.ok) {
    // Encryption cannot be switched off again in a Matrix room, so this is written without a
    // lifetime. The unencrypted answer below lasts 300 seconds, since encryption may be enabled
    // later.
    session.write("e2ee_room_enc_" + room_id, true);
    return next(std::move(session), true);
  }
  // Both the status and the Matrix error code are required; a bare 404, for instance from a proxy,
  // does not show that the room is unencrypted.
  if (response.status == 404 && json_string_field(response.body, "errcode") == "M_NOT_FOUND") {
    session.write("e2ee_room_enc_" + room_id, "unencrypted", flow_local::kUnencryptedTtl);
    return next(std::move(session), false);
  }
  service_warning(kFlowLog,
                  fmt::format("Matrix E2EE: could not read the encryption state of room {} "
                              "(error={}); not sending to it.",
                              room_id, response.status));
  NotifyError error =
      label_error(failure_with_context(response, "could not read the room's encryption state"),
                  "encryption state");
  return next(std::move(session), Result<bool>(std::unexpect, std::move(error)));
}

namespace flow_local {

using nlohmann::json;

PlanStep room_fails(EncryptedRoom room, MatrixSession session, std::string label) {
  return after_encrypted_text(std::move(room.target), std::move(session), std::move(label));
}

}  // namespace flow_local

// Starts the chain for one encrypted room. A cached device map skips both the member lookup and
// the key query; a cached value that does not parse is treated as absent.
PlanStep send_to_encrypted_room(EncryptedRoom room, MatrixSession session) {
  if (auto cached = session.read(e2ee::members_store_key(room.room_id))) {
    if (auto map = e2ee::room_device_map_from_json(*cached)) {
      return ensure_megolm_session(std::move(room), std::move(session),
                                   DeviceLookup{DeviceLookup::Kind::Cached, std::move(*map), {}});
    }
  }
  MatrixRequestSpec spec =
      matrix_get(fmt::format("/rooms/{}/joined_members", percent_encode(room.room_id, "/")));
  return matrix_request(std::move(session), std::move(spec),
                        [room = std::move(room)](MatrixSession s, MatrixResponse r) mutable {
                          return on_joined_members(std::move(room), std::move(s), std::move(r));
                        });
}

// Every outcome of the lookup ends in ensure_megolm_session as a DeviceLookup, so failures are
// warned about in one place. The context text becomes the failure label of the room.
PlanStep on_joined_members(EncryptedRoom room, MatrixSession session, MatrixResponse response) {
  if (!response.ok || !response.body.is_object()) {
    return ensure_megolm_session(std::move(room), std::move(session),
                                 DeviceLookup{DeviceLookup::Kind::Failed, {}, "member lookup"});
  }
  auto body = e2ee::keys_query_body(response.body);
  if (!body) {
    // With no members there is nothing to query, so the empty map is cached here; otherwise
    // room_devices_from_query writes the cache.
    session.write(e2ee::members_store_key(room.room_id), nlohmann::json::object(),
                  flow_local::kMembersTtl);
    return ensure_megolm_session(std::move(room), std::move(session),
                                 DeviceLookup{DeviceLookup::Kind::Fresh, {}, {}});
  }
  return matrix_request(std::move(session), matrix_post_json("/keys/query", std::move(*body)),
                        [room = std::move(room)](MatrixSession s, MatrixResponse r) mutable {
                          return on_device_keys(std::move(room), std::move(s), std::move(r));
                        });
}

PlanStep on_device_keys(EncryptedRoom room, MatrixSession session, MatrixResponse response) {
  if (!response.ok || !response.body.is_object()) {
    return ensure_megolm_session(std::move(room), std::move(session),
                                 DeviceLookup{DeviceLookup::Kind::Failed, {}, "key query"});
  }
  e2ee::RoomDeviceMap map = e2ee::room_devices_from_query(session, room.room_id, response.body);
  return ensure_megolm_session(std::move(room), std::move(session),
                               DeviceLookup{DeviceLookup::Kind::Fresh, std::move(map), {}});
}

// Plans which devices still need the room key and claims one-time keys for them. The last argument
// of the plan call tells it whether the map comes from the server just now or from the cache.
PlanStep ensure_megolm_session(EncryptedRoom room, MatrixSession session, DeviceLookup lookup) {
  if (lookup.kind == DeviceLookup::Kind::Failed) {
    service_warning(kFlowLog,
                    fmt::format("Matrix E2EE: failed to query room members for {}.", room.room_id));
    return flow_local::room_fails(std::move(room), std::move(session), std::move(lookup.context));
  }
  e2ee::MegolmPlan plan = e2ee::plan_megolm_session(session, room.room_id, lookup.map,
                                                    lookup.kind == DeviceLookup::Kind::Fresh);
  // No device needs the key, so the claim is skipped and an empty share is passed on.
  if (plan.needed.empty())
    return after_room_key_shared(std::move(room), std::move(plan), {}, std::move(session));
  nlohmann::json body = e2ee::keys_claim_body(plan.needed);
  return matrix_request(
      std::move(session), matrix_post_json("/keys/claim", std::move(body)),
      [room = std::move(room), plan = std::move(plan)](MatrixSession s, MatrixResponse r) mutable {
        return on_keys_claimed(std::move(room), std::move(plan), std::move(s), std::move(r));
      });
}

// Encrypts the room key for the claimed devices and sends it to them. It dereferences the
// session's account, so device set-up must have run before.
PlanStep on_keys_claimed(EncryptedRoom room, e2ee::MegolmPlan plan, MatrixSession session,
                         MatrixResponse response) {
  if (!response.ok) {
    service_warning(kFlowLog, "Matrix E2EE: failed to claim one-time keys.");
    return flow_local::room_fails(std::move(room), std::move(session), "key claim");
  }
  e2ee::RoomKeyShare share = e2ee::share_room_key(
      *session.account, session.user_id.value_or(""), room.room_id,
      e2ee::room_key_content(room.room_id, plan.megolm), plan.needed, response.body, *session.env);
  // With no message to deliver the request is skipped, but the skipped devices in the share are
  // still recorded.
  if (share.messages.empty())
    return after_room_key_shared(std::move(room), std::move(plan), share, std::move(session));
  // The id must be new before it goes into the path: a Matrix server takes a repeated transaction
  // id for a retransmission and does not deliver the new content.
  bump_transaction_id(session);
  MatrixRequestSpec spec;
  spec.target =
      ClientPath{"/sendToDevice/m.room.encrypted/" + percent_encode(transaction_text(session))};
  spec.method = HttpMethod::Put;
  spec.body = nlohmann::json{{"messages", std::move(share.messages)}};
  // Gives the moved-from member a defined value again before the share travels on; the later steps
  // read only its served and skipped parts.
  share.messages = nlohmann::json::object();
  return matrix_request(std::move(session), std::move(spec),
                        [room = std::move(room), plan = std::move(plan), share = std::move(share)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_room_key_delivered(std::move(room), std::move(plan),
                                                       std::move(share), std::move(s),
                                                       std::move(r));
                        });
}

// On failure the key-share state is neither merged nor stored, so these devices are not recorded
// as having the room key.
PlanStep on_room_key_delivered(EncryptedRoom room, e2ee::MegolmPlan plan, e2ee::RoomKeyShare share,
                               MatrixSession session, MatrixResponse response) {
  if (!response.ok) {
    service_warning(kFlowLog, fmt::format("Matrix E2EE: failed to deliver room key to devices "
                                          "in {}.",
                                          room.room_id));
    return flow_local::room_fails(std::move(room), std::move(session), "key share");
  }
  return after_room_key_shared(std::move(room), std::move(plan), share, std::move(session));
}

// Merges the result into the sharing state and stores it before the text is sent, so a failed text
// event does not lose the record of who holds the key.
PlanStep after_room_key_shared(EncryptedRoom room, e2ee::MegolmPlan plan,
                               const e2ee::RoomKeyShare& share, MatrixSession session) {
  e2ee::merge_key_shared(plan.state, share.served, share.skipped);
  e2ee::store_key_shared(session, room.room_id, plan.state);
  return send_encrypted_text(std::move(room), std::move(session), std::move(plan.megolm));
}

// Encrypts and sends the text event, then starts the attachments at index 0. If the text fails,
// the attachments are not sent.
PlanStep send_encrypted_text(EncryptedRoom room, MatrixSession session,
                             e2ee::MegolmOutboundSession megolm) {
  const nlohmann::json content = session.message
                                     ? matrix_message_content(*session.settings, *session.message)
                                     : nlohmann::json::object();
  const std::string ciphertext =
      e2ee::megolm_encrypt(megolm, e2ee::room_message_plaintext(room.room_id, content));
  // Each Megolm encryption moves the ratchet on. Storing it before the request means that a failed
  // or interrupted send cannot lead to the same message key being used again.
  e2ee::store_megolm_session(session, room.room_id, megolm);
  nlohmann::json event = e2ee::encrypted_content(session.account ? &*session.account : nullptr,
                                                 session.device_id, megolm.session_id, ciphertext);
  // An event that is too large fails without a request, but its ratchet step is already spent and
  // stored.
  if (!e2ee::encrypted_content_fits(event, room.room_id))
    return flow_local::room_fails(std::move(room), std::move(session), "send");
  MatrixRequestSpec spec;
  // The path is built from the session, so this has to come before the session is moved into the
  // request.
  spec.target = ClientPath{room_send_path(session, room.room_id, "m.room.encrypted")};
  spec.method = HttpMethod::Put;
  spec.body = std::move(event);
  return matrix_request(std::move(session), std::move(spec),
                        [room = std::move(room), megolm = std::move(megolm)](
                            MatrixSession s, MatrixResponse r) mutable {
                          // Done on success and failure alike, so the next event does not reuse
                          // this transaction id.
                          bump_transaction_id(s);
                          if (!r.ok)
                            return after_encrypted_text(std::move(room.target), std::move(s),
                                                        "send");
                          return encrypt_attachment(std::move(room), std::move(s),
                                                    std::move(megolm), 0, std::nullopt);
                        });
}

// Together with on_encrypted_upload this forms a loop over the attachments, with index as the
// counter and failure as the first error so far. If the second of three uploads fails, the third
// is still sent, and the target is then reported as failed with the label "upload".
PlanStep encrypt_attachment(EncryptedRoom room, MatrixSession session,
                            e2ee::MegolmOutboundSession megolm, std::size_t index,
                            std::optional<std::string> failure) {
  const std::span<const Attachment> attachments =
      session.message ? std::span<const Attachment>(session.message->attachments)
                      : std::span<const Attachment>();
  // The end of the loop, reached at once when there are no attachments. This is where the target's
  // outcome is recorded and the next target begins.
  if (index >= attachments.size()) {
    if (failure) {
      push_target_outcome(
          session, std::move(room.target),
          label_error(NotifyError::service("encrypted attachment post failed"), *failure));
    } else {
      push_target_delivered(session, std::move(room.target));
    }
    return next_target_step(std::move(session));
  }
  // The reference borrows from the message inside the session, so everything needed from it is
  // taken before the session moves into the request.
  const Attachment& attachment = attachments[index];
  e2ee::EncryptedAttachment sealed =
      e2ee::encrypt_attachment_bytes(*session.env, attachment.bytes());
  MatrixRequestSpec spec;
  spec.target = MediaUpload{};
  spec.method = HttpMethod::Post;
  // The upload is labelled as plain bytes; the real MIME type travels only inside the encrypted
  // event.
  spec.body = RawBody{std::make_shared<const std::string>(std::move(sealed.ciphertext)),
                      "application/octet-stream"};
  spec = with_query_pair(std::move(spec), "filename", e2ee::upload_file_name(attachment.name));
  spec.connect_timeout = flow_local::kUploadConnectTimeout;
  spec.read_timeout = flow_local::kUploadReadTimeout;
  spec.body_limit = flow_local::kUploadAnswerLimit;
  spec.content_type_first = true;
  // The file object with the key waits in the handler, because the event can be built only once
  // the upload has returned its URL.
  return matrix_request(
      std::move(session), std::move(spec),
      [room = std::move(room), megolm = std::move(megolm), index, failure = std::move(failure),
       file = std::move(sealed.file)](MatrixSession s, MatrixResponse r) mutable {
        return on_encrypted_upload(std::move(room), std::move(megolm), index, std::move(failure),
                                   std::move(file), std::move(s), std::move(r));
      });
}

// Turns a finished upload into an encrypted event that points to it. A failed upload, or an answer
// without a content_uri, moves on to the next attachment without sending an event.
PlanStep on_encrypted_upload(EncryptedRoom room, e2ee::MegolmOutboundSession megolm,
                             std::size_t index, std::optional<std::string> failure,
                             nlohmann::json file, MatrixSession session, MatrixResponse response) {
  const auto uri = response.ok ? json_string_field(response.body, "content_uri") : std::nullopt;
  if (!uri || uri->empty()) {
    service_warning(kFlowLog, "Matrix E2EE: media upload failed.");
    // Only the first failure is kept, so a later one does not replace its label.
    if (!failure) failure = "upload";
    return encrypt_attachment(std::move(room), std::move(session), std::move(megolm), index + 1,
                              std::move(failure));
  }
  // The message is present here, because this index was found to be within its attachments before
  // the upload.
  const Attachment& attachment = session.message->attachments[index];
  // Must be set before the call below, which moves the file object into the content.
  file["url"] = *uri;
  const nlohmann::json content = e2ee::encrypted_media_content(
      e2ee::upload_file_name(attachment.name), attachment.mime, attachment.size(), std::move(file));
  const std::string ciphertext =
      e2ee::megolm_encrypt(megolm, e2ee::room_message_plaintext(room.room_id, content));
  // As with the text, the advanced ratchet is stored before the event goes out, and the same
  // session is handed on to the next attachment.
  e2ee::store_megolm_session(session, room.room_id, megolm);
  MatrixRequestSpec spec;
  spec.target = ClientPath{room_send_path(session, room.room_id, "m.room.encrypted")};
  spec.method = HttpMethod::Put;
  spec.body = e2ee::encrypted_content(session.account ? &*session.account : nullptr,
                                      session.device_id, megolm.session_id, ciphertext);
  return matrix_request(std::move(session), std::move(spec),
                        [room = std::move(room), megolm = std::move(megolm), index,
                         failure = std::move(failure)](MatrixSession s, MatrixResponse r) mutable {
                          bump_transaction_id(s);
                          if (!r.ok && !failure) failure = "send";
                          return encrypt_attachment(std::move(room), std::move(s),
                                                    std::move(megolm), index + 1,
                                                    std::move(failure));
                        });
}

}  // namespace tidewing::services::matrix
