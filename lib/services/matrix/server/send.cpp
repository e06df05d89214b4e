/*
 * Carries one Matrix notification to its target rooms as a chain of continuation steps, each
 * taking the session by value and handing it to the next. Targets leave a queue one at a time. A
 * plain room gets its notification image, its media events and the text, in that order, and its
 * outcome is recorded before the loop goes on. Attachments are uploaded on the way to the first
 * plain room, and their events stay in the session for later rooms. Event paths carry the
 * session's transaction id, so the id must advance between events.
 */
#include "services/matrix/server/send.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/e2ee/flow.hpp"
#include "services/matrix/server/auth.hpp"
#include "services/matrix/server/rooms.hpp"

namespace tidewing::services::matrix {

namespace send_local {

using nlohmann::json;

// The size index of the notification image, as the webhook avatar uses it.
constexpr unsigned kImageSize = 2;

// The span points into the message, not into the session, so it stays valid after the session has
// been moved on to another step. Without a message it is empty.
std::span<const Attachment> attachments_of(const MatrixSession& session) {
  if (!session.message) return {};
  return session.message->attachments;
}

// The notification image of a V2 send, when the settings ask for one and the asset has it.
std::optional<std::string> notification_image(const MatrixSession& session) {
  const Config& cfg = *session.settings;
  // Context and message are pointers that may be null, and both are dereferenced below.
  if (cfg.version != MatrixVersion::V2 || !cfg.include_image || !session.context ||
      !session.message)
    return std::nullopt;
  return asset_image_url(session.context->asset, session.message->notify_type, kImageSize);
}

// The path takes the transaction id as it stands now, so the event has to be built before the id
// is advanced. With PUT and that id, a homeserver can recognise a repeated request as the same
// event.
MatrixRequestSpec room_event(const MatrixSession& session, std::string_view room_id, json content) {
  MatrixRequestSpec spec;
  spec.target = ClientPath{room_send_path(session, room_id)};
  spec.body = std::move(content);
  spec.method = HttpMethod::Put;
  return spec;
}

}  // namespace send_local

using nlohmann::json;

PlanStep matrix_client_plan(const Matrix& service, const PreparedMessage& message,
                            const SendContext& context) {
  // The message and the context outlive the plan of their piece.
  return deferred_step([&service, &message, &context] {
    // The session is loaded inside the deferred step, not while the plan is being put together.
    // Sign-in then receives plan_room_list as its continuation.
    MatrixSession session = load_matrix_session(service.cfg, service.state_store(context),
                                                context.env, context.delivery_memory);
    session.context = &context;
    session.message = &message;
    return matrix_login_step(std::move(session), plan_room_list);
  });
}

PlanStep next_target_step(MatrixSession session) {
  while (!session.targets.empty()) {
    // The target is moved out and popped before the session is handed on, so the later return to
    // this loop starts with the following target.
    RoomTarget target = std::move(session.targets.front());
    session.targets.pop_front();
    // A target delivered before is passed over without resolving its room, which keeps it from
    // getting the notification twice.
    if (target_already_delivered(session, target.text)) continue;
    return resolve_next_room(std::move(session), target.room, std::move(target.text));
  }
  // The daily refresh of the verified device, when every target of an encrypted send was
  // delivered.
  const bool all_delivered =
      std::all_of(session.outcomes.begin(), session.outcomes.end(),
                  [](const TargetOutcome& outcome) { return !outcome.error; });
  // all_of is true for an empty list, so a send that recorded no outcomes counts as fully
  // delivered here.
  if (session.e2ee_ready && session.settings->autoverify && all_delivered)
    refresh_autoverify_state(session);
  return finish_matrix_send(std::move(session), std::nullopt);
}

// An error fails the send as a whole, and the recorded outcomes are then not reported. Failures of
// single targets therefore go into the outcomes and reach this function with no error.
PlanStep finish_matrix_send(MatrixSession session, std::optional<NotifyError> error) {
  if (error) {
    // The exchange empties the pending delay while reading it, so it is attached to one error at
    // most.
    if (auto delay = std::exchange(session.pending_retry_after, std::nullopt))
      error = with_retry_after(std::move(*error), *delay);
    return PlanStep::failed(std::move(*error));
  }
  if (session.outcomes.empty()) return PlanStep::done();
  return PlanStep::all(outcomes_to_steps(std::move(session.outcomes)));
}

PlanStep plan_image_message(MatrixSession session, std::string target, std::string room_id) {
  // An empty but present media_events means the uploads are finished, for example when V2 had only
  // a text file to skip. Testing for presence instead of content keeps after_uploads, which comes
  // back here, from starting them again.
  if (!send_local::attachments_of(session).empty() && !session.media_events) {
    UploadsDone then = [target = std::move(target), room_id = std::move(room_id)](
                           MatrixSession s, bool uploaded) mutable {
      return after_uploads(std::move(target), std::move(room_id), std::move(s), uploaded);
    };
    return upload_next_attachment(std::move(session), 0, {}, std::move(then));
  }
  if (auto image = send_local::notification_image(session)) {
    const PreparedMessage& message = *session.message;
    json content = json::object();
    content["msgtype"] = "m.image";
    content["url"] = std::move(*image);
    content["body"] =
        message.title.empty() ? std::string(notify_type_name(message.notify_type)) : message.title;
    // Built in its own statement because it reads the session, which the next call moves away.
    auto spec = send_local::room_event(session, room_id, std::move(content));
    return matrix_request(std::move(session), std::move(spec),
                          [target = std::move(target), room_id = std::move(room_id)](
                              MatrixSession s, MatrixResponse r) mutable {
                            return on_image_event_sent(std::move(target), std::move(room_id),
                                                       std::move(s), std::move(r));
                          });
  }
  return plan_room_message(std::move(session), std::move(target), std::move(room_id), 0, false);
}

// "image/" has six characters, so the size test rules out nothing that could match and only saves
// the lowering of shorter strings. "IMAGE/PNG" matches, "image" does not.
bool is_image_mime(std::string_view mime) {
  return mime.size() > 5 && utf8::to_ascii_lower(mime).starts_with("image/");
}

// Walks the attachments by index, gathering one content per upload. With V2 and the types
// text/plain, image/png, index 0 is skipped, 1 is uploaded, and the call with 2 ends the walk with
// one content.
PlanStep upload_next_attachment(MatrixSession session, std::size_t index,
                                std::vector<json> contents, UploadsDone then) {
  const auto attachments = send_local::attachments_of(session);
  const bool v2 = session.settings->version == MatrixVersion::V2;
  // Without files in its media events, V2 sends images only.
  while (index < attachments.size() && v2 && !is_image_mime(attachments[index].mime)) ++index;
  if (index >= attachments.size()) {
    // Stored only once the walk is complete, so a failed upload leaves media_events unset and no
    // partial list is ever sent.
    session.media_events = std::move(contents);
    return then(std::move(session), true);
  }
  return plan_media_upload(std::move(session), index, std::move(contents), std::move(then));
}

PlanStep plan_media_upload(MatrixSession session, std::size_t index, std::vector<json> contents,
                           UploadsDone then) {
  const Attachment& attachment = send_local::attachments_of(session)[index];
  MatrixRequestSpec spec;
  spec.target = MediaUpload{};
  spec.body = RawBody{attachment.data, attachment.mime};
  spec.method = HttpMethod::Post;
  spec = with_query_pair(std::move(spec), "filename", attachment.name);
  return matrix_request(std::move(session), std::move(spec),
                        [index, contents = std::move(contents), then = std::move(then)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_media_uploaded(index, std::move(contents), std::move(then),
                                                   std::move(s), std::move(r));
                        });
}

// The url is taken from the answer's content_uri and becomes JSON null when that key is absent.
json media_event_content(MatrixVersion version, const Attachment& attachment, const json& answer) {
  json url =
      answer.is_object() && answer.contains("content_uri") ? answer["content_uri"] : json(nullptr);
  json content = json::object();
  if (version == MatrixVersion::V2) {
    content["info"] = json{{"mimetype", attachment.mime}};
    content["msgtype"] = "m.image";
    // V2 events carry this fixed body, not the attachment's own name.
    content["body"] = "tta.webp";
    content["url"] = std::move(url);
    return content;
  }
  const bool image = is_image_mime(attachment.mime);
  content["body"] = attachment.name;
  content["info"] = json{{"mimetype", attachment.mime}, {"size", attachment.size()}};
  content["msgtype"] = image ? "m.image" : "m.file";
  content["url"] = std::move(url);
  // An image has its name in body alone; other files repeat it as filename.
  if (!image) content["filename"] = attachment.name;
  return content;
}

PlanStep on_media_uploaded(std::size_t index, std::vector<json> contents, UploadsDone then,
                           MatrixSession session, MatrixResponse response) {
  // One failed upload, or an answer that is not a JSON object, stops the walk and drops the
  // contents gathered so far.
  if (!response.ok || !response.body.is_object()) return then(std::move(session), false);
  contents.push_back(media_event_content(
      session.settings->version, send_local::attachments_of(session)[index], response.body));
  return upload_next_attachment(std::move(session), index + 1, std::move(contents),
                                std::move(then));
}

PlanStep after_uploads(std::string target, std::string room_id, MatrixSession session,
                       bool uploaded) {
  // A failed upload ends the whole send, not just this target, because the later rooms would need
  // the same media events.
  if (!uploaded)
    return finish_matrix_send(
        std::move(session),
        label_error(NotifyError::service("Matrix attachment upload failed"), "upload"));
  return plan_image_message(std::move(session), std::move(target), std::move(room_id));
}

PlanStep on_image_event_sent(std::string target, std::string room_id, MatrixSession session,
                             MatrixResponse response) {
  // Without its image the room gets neither media events nor text; the failure is recorded and the
  // loop moves to the next target.
  if (!response.ok) {
    push_target_outcome(session, std::move(target),
                        label_error(NotifyError::service("image post failed"), "send"));
    return next_target_step(std::move(session));
  }
  bump_transaction_id(session);
  return plan_room_message(std::move(session), std::move(target), std::move(room_id), 0, false);
}

// Sends one event per call and is called again with the next index. With two media events, indexes
// 0 and 1 send them and index 2 sends the text. attachment_failed carries any earlier failure
// along, so the text still goes out and the outcome can reflect it.
PlanStep plan_room_message(MatrixSession session, std::string target, std::string room_id,
                           std::size_t media_index, bool attachment_failed) {
  if (session.media_events && media_index < session.media_events->size()) {
    json& content = (*session.media_events)[media_index];
    // The stored events are shared by all rooms, so the room id is overwritten for each one. The
    // request gets a copy, which leaves the stored event in place for the next room.
    content["room_id"] = room_id;
    content["type"] = "m.room.message";
    auto spec = send_local::room_event(session, room_id, content);
    return matrix_request(std::move(session), std::move(spec),
                          [target = std::move(target), room_id = std::move(room_id), media_index,
                           attachment_failed](MatrixSession s, MatrixResponse r) mutable {
                            return on_media_event_sent(std::move(target), std::move(room_id),
                                                       media_index, attachment_failed, std::move(s),
                                                       std::move(r));
                          });
  }
  json content = session.message ? matrix_message_content(*session.settings, *session.message)
                                 : json::object();
  auto spec = send_local::room_event(session, room_id, std::move(content));
  return matrix_request(
      std::move(session), std::move(spec),
      [target = std::move(target), attachment_failed](MatrixSession s, MatrixResponse r) mutable {
        return on_message_sent(std::move(target), attachment_failed, std::move(s), std::move(r));
      });
}

PlanStep on_media_event_sent(std::string target, std::string room_id, std::size_t media_index,
                             bool attachment_failed, MatrixSession session,
                             MatrixResponse response) {
  // Advanced after a failed event too, since the next one is a different event and must not look
  // like a resend of this one.
  bump_transaction_id(session);
  return plan_room_message(std::move(session), std::move(target), std::move(room_id),
                           media_index + 1, attachment_failed || !response.ok);
}

PlanStep on_message_sent(std::string target, bool attachment_failed, MatrixSession session,
                         MatrixResponse response) {
  bump_transaction_id(session);
  // A target counts as delivered only when the text and every media event got through. If the text
  // arrived but a media event failed, the target is reported as an error.
  if (response.ok && !attachment_failed) {
    push_target_delivered(session, std::move(target));
  } else if (response.ok) {
    push_target_outcome(session, std::move(target),
                        label_error(NotifyError::service("attachment post failed"), "send"));
  } else {
    // Logged before the next call, which moves target away.
    service_warning(kSendLog, fmt::format("Could not send notification Matrix room {}.", target));
    push_target_outcome(session, std::move(target),
                        label_error(failure_with_context(response, "message post failed"), "send"));
  }
  return next_target_step(std::move(session));
}

// Encrypted rooms rejoin the same target loop here, so a failure in one of them does not stop the
// remaining targets.
PlanStep after_encrypted_text(std::string target, MatrixSession session,
                              std::optional<std::string> failure) {
  if (failure) {
    push_target_outcome(session, std::move(target),
                        label_error(NotifyError::service("encrypted message not sent"), *failure));
  } else {
    push_target_delivered(session, std::move(target));
  }
  return next_target_step(std::move(session));
}

// The id is either a counter or a string: a counter of 7 gives "7", a string is used unchanged.
std::string transaction_text(const MatrixSession& session) {
  if (const auto* counter = std::get_if<std::uint64_t>(&session.transaction_id))
    return std::to_string(*counter);
  return std::get<std::string>(session.transaction_id);
}

std::string room_send_path(const MatrixSession& session, std::string_view room_id,
                           std::string_view event_type) {
  std::string path = "/rooms/";
  path += percent_encode(room_id, "/");
  path += "/send/";
  path += event_type;
  path += "/";
  path += transaction_text(session);
  return path;
}

void bump_transaction_id(MatrixSession& session) {
  // When the access token equals the configured password, only a string id is replaced, and only
  // if an environment is there to supply the UUID. Nothing is written to the store in this case.
  if (session.access_token == session.settings->password) {
    if (std::holds_alternative<std::string>(session.transaction_id) && session.env)
      session.transaction_id = session.env->random_uuid();
    return;
  }
  if (auto* counter = std::get_if<std::uint64_t>(&session.transaction_id)) {
    ++*counter;
    // Written with every step, for example 8 after 7, so the stored value keeps up with the ids
    // already used.
    session.write("transaction_id", *counter);
  }
}

}  // namespace tidewing::services::matrix
