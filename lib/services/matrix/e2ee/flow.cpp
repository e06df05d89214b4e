#include "services/matrix/e2ee/flow.hpp"

#include "services/common/warn.hpp"

namespace tidewing::services::matrix {

namespace flow_local {
constexpr std::int64_t kUnencryptedTtl = 300;
}  // namespace flow_local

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
