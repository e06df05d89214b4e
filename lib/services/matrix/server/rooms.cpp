/*
 * Turns the configured rooms and users, or else the account's joined rooms, into targets, and
 * brings a target to a room id and to plain or encrypted sending. plan_room_list fills
 * session.targets, resolving users to direct rooms one after another. resolve_next_room takes one
 * target through the store, a join and, for an alias, a creation or directory lookup. Its paths
 * meet in check_room_encryption, which records a failed target and goes on to the next, or passes
 * the room to the sending code. The session is moved from step to step, so anything needed from it
 * must be read before the move.
 */
#include "services/matrix/server/rooms.hpp"

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/e2ee/flow.hpp"
#include "services/matrix/server/send.hpp"

namespace tidewing::services::matrix {

namespace rooms_local {

using nlohmann::json;

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// Ids go into request paths only through here: the "#" of an alias, left as it is, would start the
// URL's fragment and cut the path short.
std::string encoded(std::string_view id) { return percent_encode(id, "/"); }

// The server of an alias: the one written, else the session's home server, else the server
// of the session's own user id.
std::optional<std::string> alias_server(const MatrixSession& session,
                                        const std::optional<std::string>& written) {
  if (written) return written;
  if (has_text(session.home_server)) return session.home_server;
  if (session.user_id) return server_name_of(*session.user_id);
  return std::nullopt;
}

// "#name:server" of an alias text, or none when it does not read or has no server.
std::optional<std::string> canonical_alias(const MatrixSession& session, std::string_view text) {
  // With a home server "host", "#ops" becomes "#ops:host", while "#ops:other" keeps its own
  // server.
  auto parts = parse_room_alias(text);
  if (!parts) return std::nullopt;
  auto server = alias_server(session, parts->second);
  if (!server) return std::nullopt;
  return fmt::format("#{}:{}", parts->first, *server);
}

// The stored form of a resolved room. cached_room_id reads back only "id", which must be a text
// for the record to be usable; "home_server" is null when the session has none.
json room_record(const json& id, const MatrixSession& session) {
  return json{{"id", id},
              {"home_server", session.home_server ? json(*session.home_server) : json(nullptr)}};
}

std::optional<std::string> as_text(const json& value) {
  // The type is tested first because get<std::string>() throws on any other JSON type.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The answer's `room_id` when truthy.
std::optional<json> answered_room_id(const MatrixResponse& response) {
  // The value is returned as JSON and may be something other than a text, so callers that need a
  // text must test for it.
  if (!response.body.is_object()) return std::nullopt;
  auto it = response.body.find("room_id");
  if (it == response.body.end() || !json_truthy(*it)) return std::nullopt;
  return *it;
}

// The common exit of room resolution. A `room` of none is not dropped here: check_room_encryption
// turns it into a failed outcome for the target.
PlanStep go_on(std::string target, MatrixSession session, std::optional<std::string> room) {
  return check_room_encryption(std::move(target), std::move(session), std::move(room));
}

}  // namespace rooms_local

using nlohmann::json;
using rooms_local::has_text;

// The initial_state list for /createRoom, which makes the room encrypted from its creation rather
// than by a later event. The double braces around "algorithm" matter: with single ones
// nlohmann::json would build an array of two strings instead of an object.
json encryption_initial_state() {
  return json::array({json{{"type", "m.room.encryption"},
                           {"state_key", ""},
                           {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
}

// Both settings are needed; with either one off, the encrypted path, the device setup and the
// encryption queries of this chain are all skipped.
bool e2ee_wanted(const Config& config) { return config.e2ee && config.secure; }

// Configured rooms are queued first and users are resolved after them, so direct rooms stand
// behind the rooms in session.targets. The account's joined rooms are used only when neither rooms
// nor users are configured.
PlanStep plan_room_list(MatrixSession session) {
  const Config& cfg = *session.settings;
  // The configured host stands in for an unknown home server, so that ids written without a server
  // can be completed later on.
  if (!has_text(session.home_server)) session.home_server = cfg.host;
  if (!cfg.rooms.empty() || !cfg.users.empty()) {
    for (const auto& room : cfg.rooms) session.targets.push_back(RoomTarget{room, json(room)});
    // A copy of the list, since it is consumed user by user across several requests while the
    // settings stay unchanged.
    std::deque<std::string> users(cfg.users.begin(), cfg.users.end());
    return next_dm_user_step(std::move(session), std::move(users));
  }
  // Without a token the server cannot be asked, so the empty list leads straight to the "no rooms"
  // error.
  if (!session.access_token) return use_joined_rooms(std::move(session), {});
  return matrix_request(std::move(session), matrix_get("/joined_rooms"), on_joined_rooms);
}

// A failed call or an answer of the wrong shape gives an empty list, which use_joined_rooms
// reports as having no rooms to notify. Entries that are not texts are skipped.
PlanStep on_joined_rooms(MatrixSession session, MatrixResponse response) {
  std::vector<std::string> rooms;
  if (response.ok && response.body.is_object()) {
    auto it = response.body.find("joined_rooms");
    if (it != response.body.end() && it->is_array())
      for (const auto& room : *it)
        if (room.is_string()) rooms.push_back(room.get<std::string>());
  }
  return use_joined_rooms(std::move(session), std::move(rooms));
}

PlanStep use_joined_rooms(MatrixSession session, std::vector<std::string> rooms) {
  // No rooms at all ends the whole send with an error, unlike a single room that fails, which only
  // adds an outcome.
  if (rooms.empty()) {
    service_warning(kSendLog, "There were no Matrix rooms specified to notify.");
    return finish_matrix_send(
        std::move(session),
        label_error(NotifyError::service("there were no Matrix rooms to notify"), "room lookup"));
  }
  for (auto& room : rooms) {
    // The JSON copy has to be made before the text is moved into the target.
    json value(room);
    session.targets.push_back(RoomTarget{std::move(room), std::move(value)});
  }
  // With no users to resolve, this goes directly to the device setup, if wanted, and then to the
  // first target.
  return next_dm_user_step(std::move(session), {});
}

// Handles one user per call: the remaining users travel in the continuation, and
// on_dm_room_resolved calls back here with them. With users a and b, a is looked up while the
// continuation holds b; the next round looks up b, and the one after finds the list empty and
// starts the targets.
PlanStep next_dm_user_step(MatrixSession session, std::deque<std::string> users) {
  while (!users.empty()) {
    std::string user = std::move(users.front());
    users.pop_front();
    // Skipped before the lookup, so that no direct room is searched for or created for a user who
    // already has this piece.
    if (target_already_delivered(session, user)) continue;
    // `user` is copied into the closure because the lookup below still reads it; `rest` takes over
    // the list, which this call no longer needs.
    RoomFound then = [user, rest = std::move(users)](MatrixSession s,
                                                     std::optional<json> room) mutable {
      return on_dm_room_resolved(std::move(user), std::move(rest), std::move(s), std::move(room));
    };
    return plan_dm_lookup(std::move(session), user, std::move(then));
  }
  if (!e2ee_wanted(*session.settings)) return next_target_step(std::move(session));
  // The encrypted send sets up the device account before the first room.
  return ensure_olm_account(std::move(session), [](MatrixSession s, bool ready) {
    return start_autoverify(std::move(s), ready,
                            [](MatrixSession t) { return next_target_step(std::move(t)); });
  });
}

// Looks for the direct room in order of cost: the store, then the account's m.direct data, then a
// new room. Each path either calls `then` or hands it to the next step, and none means that the
// user has no room.
PlanStep plan_dm_lookup(MatrixSession session, const std::string& user, RoomFound then) {
  auto parts = parse_user_id(user);
  if (!parts) {
    service_warning(kRoomsLog, fmt::format("Matrix DM: invalid user identifier {}.", user));
    return then(std::move(session), std::nullopt);
  }
  std::optional<std::string> server = parts->second;
  if (!server) server = session.home_server;
  if (!has_text(server)) {
    service_warning(kRoomsLog, fmt::format("Matrix DM: no home server known for user {}.", user));
    return then(std::move(session), std::nullopt);
  }
  // The full id is what the store key, the m.direct entry and the invitation use. "@ann" with home
  // server "host" becomes "@ann:host", stored under "dm_room_@ann:host".
  std::string user_id = fmt::format("@{}:{}", parts->first, *server);
  if (auto stored = session.read("dm_room_" + user_id); stored && json_truthy(*stored))
    return then(std::move(session), std::move(*stored));
  // The account data path contains the session's own user id, so without one the lookup is left
  // out and a room is created.
  if (!has_text(session.user_id))
    return plan_create_dm_room(std::move(session), std::move(user_id), json::object(),
                               std::move(then));
  std::string path =
      fmt::format("/user/{}/account_data/m.direct", rooms_local::encoded(*session.user_id));
  return matrix_request(std::move(session), matrix_get(std::move(path)),
                        [user_id = std::move(user_id), then = std::move(then)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_direct_account_data(std::move(user_id), std::move(then),
                                                        std::move(s), std::move(r));
                        });
}

PlanStep on_direct_account_data(std::string user_id, RoomFound then, MatrixSession session,
                                MatrixResponse response) {
  if (!response.ok || !response.body.is_object())
    return plan_create_dm_room(std::move(session), std::move(user_id), json::object(),
                               std::move(then));
  // m.direct maps each user id to a list of room ids. The whole map is kept because
  // on_dm_room_created sends it back with the new room added.
  json direct = std::move(response.body);
  json rooms = direct.contains(user_id) ? direct[user_id] : json::array();
  if (!json_truthy(rooms))
    return plan_create_dm_room(std::move(session), std::move(user_id), std::move(direct),
                               std::move(then));
  // A list gives its first room; the truthiness test above has already sent an empty one to room
  // creation, so front() has an element. A value of another type, such as a number, ends the
  // lookup without a room.
  if (rooms.is_string() || rooms.is_array()) {
    json room = rooms.is_string() ? rooms : rooms.front();
    session.write("dm_room_" + user_id, room);
    return then(std::move(session), std::move(room));
  }
  return then(std::move(session), std::nullopt);
}

PlanStep plan_create_dm_room(MatrixSession session, std::string user_id, json direct,
                             RoomFound then) {
  // Read before the session is moved and carried to the answer's handler, so that what is stored
  // about the room matches what was requested.
  const bool encrypted = e2ee_wanted(*session.settings);
  json body = json::object();
  body["is_direct"] = true;
  body["preset"] = "trusted_private_chat";
  body["invite"] = json::array({user_id});
  if (encrypted) body["initial_state"] = encryption_initial_state();
  return matrix_request(std::move(session), matrix_post_json("/createRoom", std::move(body)),
                        [user_id = std::move(user_id), direct = std::move(direct), encrypted,
                         then = std::move(then)](MatrixSession s, MatrixResponse r) mutable {
                          return on_dm_room_created(std::move(user_id), std::move(direct),
                                                    encrypted, std::move(then), std::move(s),
                                                    std::move(r));
                        });
}

PlanStep on_dm_room_created(std::string user_id, json direct, bool encrypted, RoomFound then,
                            MatrixSession session, MatrixResponse response) {
  // A refused creation, or below an answer without a room id, fails only this user;
  // on_dm_room_resolved records it and continues with the rest.
  if (!response.ok || !response.body.is_object()) {
    service_warning(kRoomsLog, fmt::format("Matrix DM: failed to create room for {}.", user_id));
    return then(std::move(session), std::nullopt);
  }
  auto room = rooms_local::answered_room_id(response);
  if (!room) return then(std::move(session), std::nullopt);
  session.write("dm_room_" + user_id, *room);
  // Lets check_room_encryption find the new room as encrypted in the store, without asking the
  // server for its state.
  if (room->is_string() && encrypted)
    session.write("e2ee_room_enc_" + room->get<std::string>(), true);
  if (!has_text(session.user_id)) return then(std::move(session), std::move(room));
  // The PUT replaces the entire m.direct content, so the new room is appended to the user's list
  // inside the full map. Sending this user's entry alone would drop those of the others.
  json listed =
      direct.contains(user_id) && direct[user_id].is_array() ? direct[user_id] : json::array();
  listed.push_back(*room);
  direct[user_id] = std::move(listed);
  MatrixRequestSpec spec;
  spec.target = ClientPath{
      fmt::format("/user/{}/account_data/m.direct", rooms_local::encoded(*session.user_id))};
  spec.body = std::move(direct);
  spec.method = HttpMethod::Put;
  // The answer of the update changes nothing.
  return matrix_request(
      std::move(session), std::move(spec),
      [room = std::move(*room), then = std::move(then)](MatrixSession s, MatrixResponse) mutable {
        return then(std::move(s), std::move(room));
      });
}

// The target keeps the user's configured text as its name while `room` holds the id, so outcomes
// and warnings speak of "@ann" and not of her room.
PlanStep on_dm_room_resolved(std::string user, std::deque<std::string> rest, MatrixSession session,
                             std::optional<json> room) {
  if (!room) {
    service_warning(kSendLog,
                    fmt::format("Could not find or create a DM room for Matrix user {}.", user));
    push_target_outcome(
        session, std::move(user),
        label_error(NotifyError::service("could not find or create a direct-message room"),
                    "room lookup"));
  } else {
    session.targets.push_back(RoomTarget{std::move(user), std::move(*room)});
  }
  return next_dm_user_step(std::move(session), std::move(rest));
}

// Settles on two spellings of the room: `key`, under which the store remembers it, and
// `join_form`, which goes to the server. `text` refers into `room`, so `room` must stay alive
// during the call; the continuations keep copies of their own.
PlanStep resolve_next_room(MatrixSession session, const json& room, std::string target) {
  using rooms_local::go_on;
  if (!session.access_token || !room.is_string())
    return go_on(std::move(target), std::move(session), std::nullopt);
  const std::string& text = room.get_ref<const std::string&>();
  std::string key;
  std::string join_form;
  bool alias = false;
  if (auto id = parse_room_id(text)) {
    // For "!abc" with home server "host", the key is "!abc:host". The join form stays "!abc"
    // unless hsreq is set, which makes it "!abc:host" too; a server written in the id is kept in
    // both.
    const std::optional<std::string> server = id->second ? id->second : session.home_server;
    key = has_text(server) ? fmt::format("!{}:{}", id->first, *server)
                           : fmt::format("!{}", id->first);
    join_form = id->second || session.settings->hsreq ? key : fmt::format("!{}", id->first);
  } else {
    auto parts = parse_room_alias(text);
    if (!parts) {
      service_warning(
          kRoomsLog,
          fmt::format("Ignoring illegally formed room {} from Matrix server list.", text));
      return go_on(std::move(target), std::move(session), std::nullopt);
    }
    // Unlike a room id, an alias cannot go without a server, so the target fails if none is known.
    auto server = rooms_local::alias_server(session, parts->second);
    if (!server) {
      service_warning(
          kRoomsLog, fmt::format("Could not resolve a homeserver for Matrix room alias {}.", text));
      return go_on(std::move(target), std::move(session), std::nullopt);
    }
    key = fmt::format("#{}:{}", parts->first, *server);
    join_form = key;
    alias = true;
  }
  // A stored id saves the join. A stored record without an id text fails the target at once, and
  // only the remaining case goes on to the join request.
  const CachedRoom cached = cached_room_id(session, key);
  if (cached.kind == CachedRoom::Kind::Id)
    return go_on(std::move(target), std::move(session), cached.id);
  if (cached.kind == CachedRoom::Kind::Unusable)
    return go_on(std::move(target), std::move(session), std::nullopt);
  auto spec =
      matrix_post_json(fmt::format("/join/{}", rooms_local::encoded(join_form)), json::object());
  // Aliases get a handler of their own because a missing alias can be answered by creating the
  // room, which an id does not allow.
  if (alias)
    return matrix_request(std::move(session), std::move(spec),
                          [target = std::move(target), key = std::move(key)](
                              MatrixSession s, MatrixResponse r) mutable {
                            return on_alias_joined(std::move(target), std::move(key), std::move(s),
                                                   std::move(r));
                          });
  return matrix_request(
      std::move(session), std::move(spec),
      [target = std::move(target), key = std::move(key), join_form = std::move(join_form)](
          MatrixSession s, MatrixResponse r) mutable {
        return on_room_joined(std::move(target), std::move(key), std::move(join_form), std::move(s),
                              std::move(r));
      });
}

// Keeps "nothing stored" apart from "stored but without an id text". The default result must be
// neither Id nor Unusable, or resolve_next_room would not go on to join.
CachedRoom cached_room_id(const MatrixSession& session, std::string_view key) {
  auto stored = session.read(key);
  if (!stored) return {};
  if (auto id = json_string_field(*stored, "id")) return {CachedRoom::Kind::Id, std::move(*id)};
  return {CachedRoom::Kind::Unusable, {}};
}

PlanStep on_room_joined(std::string target, std::string key, std::string join_form,
                        MatrixSession session, MatrixResponse response) {
  if (!response.ok) return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
  // A successful join whose answer names no room falls back to the form that was joined, for
  // example "!abc".
  json id = rooms_local::answered_room_id(response).value_or(json(join_form));
  // Stored under `key`, not `join_form`, since `key` is what the next send looks up. The record
  // does not expire.
  session.write_forever(key, rooms_local::room_record(id, session));
  return rooms_local::go_on(std::move(target), std::move(session), rooms_local::as_text(id));
}

PlanStep on_alias_joined(std::string target, std::string alias, MatrixSession session,
                         MatrixResponse response) {
  if (response.ok) {
    auto id = rooms_local::answered_room_id(response);
    // An answer without a room id text is not cached: a stored record without one would make
    // every later send to the alias fail without trying to join.
    if (!id || !id->is_string())
      return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
    session.write_forever(alias, rooms_local::room_record(*id, session));
    return rooms_local::go_on(std::move(target), std::move(session), id->get<std::string>());
  }
  // Either sign is enough. Only a missing alias leads to creating a room; a refusal such as 403
  // may concern an existing room, so it ends in the warning and a failed target.
  const bool missing =
      response.status == 404 || json_string_field(response.body, "errcode") == "M_NOT_FOUND";
  if (!missing) {
    service_warning(
        kRoomsLog,
        fmt::format("Could not join Matrix room alias {} (error={}). If this is a private room, "
                    "ensure the user is invited or already joined. Otherwise specify the "
                    "room_id (!...).",
                    alias, response.status));
    return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
  }
  auto parts = parse_room_alias(alias);
  if (!parts || !rooms_local::alias_server(session, parts->second))
    return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
  const bool encrypted = e2ee_wanted(*session.settings);
  // The context pointer can be null; the description is then empty and the name reads "#ops - ".
  const std::string_view desc =
      session.context ? std::string_view(session.context->asset.app_desc) : std::string_view();
  json body = json::object();
  // Matrix takes only the local part here and adds the server itself: "#ops:host" is sent as
  // "ops", while the display name becomes "#ops - " and the description.
  body["room_alias_name"] = parts->first;
  body["name"] = fmt::format("#{} - {}", parts->first, desc);
  body["visibility"] = "private";
  body["preset"] = "trusted_private_chat";
  if (encrypted) body["initial_state"] = encryption_initial_state();
  return matrix_request(std::move(session), matrix_post_json("/createRoom", std::move(body)),
                        [target = std::move(target), alias = std::move(alias), encrypted](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_room_created(std::move(target), std::move(alias), encrypted,
                                                 std::move(s), std::move(r));
                        });
}

// Ends in one of three ways: the room was made, the alias turned out to be taken, or the creation
// failed. Only a taken alias, M_ROOM_IN_USE, is followed by a directory lookup for the existing
// room's id.
PlanStep on_room_created(std::string target, std::string alias, bool encrypted,
                         MatrixSession session, MatrixResponse response) {
  if (response.ok) {
    auto answered = rooms_local::answered_room_id(response);
    std::optional<std::string> room = answered ? rooms_local::as_text(*answered) : std::nullopt;
    // As with a join, a record without a room id text is not kept.
    if (auto created_alias = json_string_field(response.body, "room_alias"); created_alias && room)
      session.write_forever(*created_alias, rooms_local::room_record(*room, session));
    if (room && encrypted) session.write("e2ee_room_enc_" + *room, true);
    return rooms_local::go_on(std::move(target), std::move(session), std::move(room));
  }
  if (json_string_field(response.body, "errcode") != "M_ROOM_IN_USE")
    return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
  auto canonical = rooms_local::canonical_alias(session, alias);
  if (!canonical) return rooms_local::go_on(std::move(target), std::move(session), std::nullopt);
  return matrix_request(
      std::move(session),
      matrix_get(fmt::format("/directory/room/{}", rooms_local::encoded(*canonical))),
      [target = std::move(target)](MatrixSession s, MatrixResponse r) mutable {
        return on_room_directory(std::move(target), std::move(s), std::move(r));
      });
}

// A failed lookup, or an answer without a room_id text, leaves `room` empty and so fails the
// target. The id found is used for this send only; it is not written to the store.
PlanStep on_room_directory(std::string target, MatrixSession session, MatrixResponse response) {
  std::optional<std::string> room;
  if (response.ok) room = json_string_field(response.body, "room_id");
  return rooms_local::go_on(std::move(target), std::move(session), std::move(room));
}

PlanStep check_room_encryption(std::string target, MatrixSession session,
                               std::optional<std::string> room_id) {
  if (!room_id) {
    // The warning has to come before the outcome, which moves `target` away.
    service_warning(kSendLog, fmt::format("Could not join Matrix room {}.", target));
    push_target_outcome(session, std::move(target),
                        label_error(NotifyError::service("could not join the room"), "room join"));
    return next_target_step(std::move(session));
  }
  // With encryption not wanted, the room's state is neither read from the store nor asked of the
  // server.
  if (!e2ee_wanted(*session.settings))
    return plan_image_message(std::move(session), std::move(target), std::move(*room_id));
  const auto known = session.read("e2ee_room_enc_" + *room_id);
  // Only these two stored values count: "unencrypted" gives false and true gives true, so
  // is_boolean() is enough to tell them apart. Anything else, including a stored false, leads to
  // asking the server.
  if (known && (*known == json("unencrypted") || *known == json(true))) {
    const bool encrypted = known->is_boolean();
    return on_encryption_known(std::move(target), std::move(*room_id), std::move(session),
                               encrypted);
  }
  MatrixRequestSpec spec =
      matrix_get(fmt::format("/rooms/{}/state/m.room.encryption", rooms_local::encoded(*room_id)));
  // A room without encryption has no such state event and the server answers 404, which is
  // therefore an expected reply here and not a failure.
  spec.accepted_statuses = {404};
  // The room id is copied because the handler of the request, below, takes the original and needs
  // it alongside this continuation.
  EncryptionKnown next = [target, room = *room_id](MatrixSession s,
                                                   Result<bool> encrypted) mutable {
    return on_encryption_known(std::move(target), std::move(room), std::move(s),
                               std::move(encrypted));
  };
  return matrix_request(std::move(session), std::move(spec),
                        [room = std::move(*room_id), next = std::move(next)](
                            MatrixSession s, MatrixResponse r) mutable {
                          return on_room_encryption_state(std::move(room), std::move(next),
                                                          std::move(s), std::move(r));
                        });
}

PlanStep on_encryption_known(std::string target, std::string room_id, MatrixSession session,
                             Result<bool> encrypted) {
  // If the state could not be found out, the target fails with that error; an unknown room is not
  // treated as unencrypted.
  if (!encrypted) {
    push_target_outcome(session, std::move(target), std::move(encrypted.error()));
    return next_target_step(std::move(session));
  }
  if (!*encrypted)
    return plan_image_message(std::move(session), std::move(target), std::move(room_id));
  // Both are needed: the flag that setup finished and the account to encrypt with. If either is
  // missing, the message is withheld rather than sent in plain form.
  if (session.e2ee_ready && session.account)
    return send_to_encrypted_room(EncryptedRoom{std::move(target), std::move(room_id)},
                                  std::move(session));
  service_warning(
      kSendLog,
      fmt::format("Matrix room {} is encrypted but E2EE is unavailable; message not sent.",
                  room_id));
  // The stored reason is copied, not moved, because every further encrypted room of this send
  // fails with the same one.
  NotifyError error = session.e2ee_failure ? *session.e2ee_failure
                                           : NotifyError::service("Matrix E2EE setup failed");
  push_target_outcome(session, std::move(target), std::move(error));
  return next_target_step(std::move(session));
}

}  // namespace tidewing::services::matrix
