// Sending to the rooms of a Matrix send: the per-target loop, the attachment uploads (once
// per send), the events of one plain room (the notification image, one media event per
// attachment, the text), the transaction ids in the event paths, and the send's result as one
// outcome per target.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix {

// The client chain of one send in API mode: sign-in, the rooms, then the per-target loop.
PlanStep matrix_client_plan(const Matrix& service, const PreparedMessage& message,
                            const SendContext& context);

// The per-target loop: each target not delivered yet has its room resolved and sent to.
PlanStep next_target_step(MatrixSession session);
// The end of every send: the error, else one step per recorded outcome (done with none).
PlanStep finish_matrix_send(MatrixSession session, std::optional<NotifyError> error);

// The plain send of one room.
PlanStep plan_image_message(MatrixSession session, std::string target, std::string room_id);

// Called once after the uploads: true when every attachment was uploaded.
using UploadsDone = OneShot<PlanStep(MatrixSession, bool)>;
PlanStep upload_next_attachment(MatrixSession session, std::size_t index,
                                std::vector<nlohmann::json> contents, UploadsDone then);
PlanStep plan_media_upload(MatrixSession session, std::size_t index,
                           std::vector<nlohmann::json> contents, UploadsDone then);
PlanStep on_media_uploaded(std::size_t index, std::vector<nlohmann::json> contents,
                           UploadsDone then, MatrixSession session, MatrixResponse response);
PlanStep after_uploads(std::string target, std::string room_id, MatrixSession session,
                       bool uploaded);

// The message content of one uploaded attachment, from the upload's answer.
nlohmann::json media_event_content(MatrixVersion version, const Attachment& attachment,
                                   const nlohmann::json& answer);
// True for a MIME type of an image ("image/" and more).
bool is_image_mime(std::string_view mime);

PlanStep plan_room_message(MatrixSession session, std::string target, std::string room_id,
                           std::size_t media_index, bool attachment_failed);
PlanStep on_image_event_sent(std::string target, std::string room_id, MatrixSession session,
                             MatrixResponse response);
PlanStep on_media_event_sent(std::string target, std::string room_id, std::size_t media_index,
                             bool attachment_failed, MatrixSession session,
                             MatrixResponse response);
PlanStep on_message_sent(std::string target, bool attachment_failed, MatrixSession session,
                         MatrixResponse response);

// "/rooms/{room}/send/{event type}/{transaction id}".
std::string room_send_path(const MatrixSession& session, std::string_view room_id,
                           std::string_view event_type = "m.room.message");
// The current transaction id as it goes into a path.
std::string transaction_text(const MatrixSession& session);
// After the encrypted text event of a room: the failure label of the encrypted send (none when
// it was sent) becomes the target's outcome.
PlanStep after_encrypted_text(std::string target, MatrixSession session,
                              std::optional<std::string> failure);
// After each room event: a fresh UUID for the URL's token, else the stored counter plus one.
void bump_transaction_id(MatrixSession& session);

}  // namespace tidewing::services::matrix
