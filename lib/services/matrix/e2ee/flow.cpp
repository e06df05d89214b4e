#include "services/matrix/e2ee/flow.hpp"

#include "services/common/warn.hpp"
#include "services/matrix/e2ee/olm.hpp"

namespace tidewing::services::matrix {

namespace flow_local {
constexpr std::int64_t kUnencryptedTtl = 300;
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }
}  // namespace flow_local

PlanStep ensure_olm_account(MatrixSession session, EncryptionReady next) {
  if (!session.account) session.account = e2ee::load_or_create_olm_account(session);
  if (e2ee::device_keys_published(session, *session.account))
    return next(std::move(session), true);
  if (!flow_local::has_text(session.user_id) || !flow_local::has_text(session.device_id)) {
    service_warning(kFlowLog,
                    "Matrix E2EE: cannot upload keys without user_id and device_id; ensure login "
                    "completes first.");
    return next(std::move(session), false);
  }
  nlohmann::json body = e2ee::keys_upload_body(*session.account, *session.env, *session.user_id,
                                     *session.device_id);
  return matrix_request(std::move(session), matrix_post_json("/keys/upload", std::move(body)),
                        [next = std::move(next)](MatrixSession s, MatrixResponse r) mutable {
                          return on_keys_uploaded(std::move(next), std::move(s), std::move(r));
                        });
}

PlanStep on_keys_uploaded(EncryptionReady next, MatrixSession session, MatrixResponse response) {
  const bool ready = e2ee::record_keys_upload_outcome(session, *session.account, response);
  return next(std::move(session), ready);
}

PlanStep start_autoverify(MatrixSession session, bool ready, SendResumes next) {
  session.e2ee_ready = ready;
  if (!ready) {
    service_warning(kFlowLog,
                    "Matrix E2EE setup failed; encrypted rooms will not receive the message.");
    if (!session.e2ee_failure)
      session.e2ee_failure = NotifyError::service("Matrix E2EE setup failed");
  }
  return next(std::move(session));
}

PlanStep on_room_encryption_state(std::string room_id, EncryptionKnown next, MatrixSession session,
                                  MatrixResponse response) {
  if (response.ok) {
    session.write("e2ee_room_enc_" + room_id, true);
    return next(std::move(session), true);
  }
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

}  // namespace tidewing::services::matrix
