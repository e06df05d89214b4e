/*
 * Answers requests to show, set or remove the login that guards a configuration key. api_auth
 * makes the checks shared by the methods, resolves the key and its current login, and then
 * branches on the method. A POST goes through set_login: permission, then the fields of the body,
 * then their values, then the password rules of the caller's role. The result is one LoginRecord,
 * with either a new digest or the stored credentials, and writing it is the last step that can
 * fail, so a refused request leaves the stored login as it was.
 */
#include "serve/api/auth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "serve/api/config.hpp"
#include "serve/key_access.hpp"
#include "serve/payload.hpp"

namespace tidewing::app::serve {

namespace {

// Compared with utf8::count and not with size(), so a text of 255 two-byte characters passes
// although it takes 510 bytes.
constexpr std::size_t kMaxCredentialChars = 255;
constexpr std::string_view kNotSaved = "The authentication could not be saved";

bool is_access_level(std::string_view access) {
  return access == "user" || access == "locked" || access == "public" || access == "disabled";
}

// The login may be changed by the administrator, and by its own user once it is assigned.
Task<bool> may_set_login(SharedState& shared, const ApiRequest& request, const std::string& key,
                         const KeyAccess& current) {
  if (current.source == "assigned")
    co_return co_await check_key_access(shared, request, key, false);
  co_return request_role(request) == Role::Admin;
}

// What the body asks for, over the login's current values.
struct LoginChange {
  std::string username;
  std::string access;
  // Empty stands for no new password: an administrator then keeps the stored credentials, while a
  // configuration user is refused.
  std::string password;
  std::optional<std::string> confirm;  // read for a configuration user only
};

// The fields of the body; one of the wrong type, or a configuration user's missing password,
// is refused. The user name comes trimmed, an empty access as the current one.
std::expected<LoginChange, ApiResponse> read_login_change(const ApiRequest& request,
                                                          const nlohmann::json& body, bool key_user,
                                                          const std::string& stored_user,
                                                          const std::string& current_access) {
  const auto invalid = [&] {
    return std::unexpected(
        error_response(request, 400, "Valid username and password fields are required"));
  };
  // An administrator may leave out the user name and keeps the stored one. For a configuration
  // user the name starts empty, so a body without it fails the comparison with a stored name in
  // refuse_login_values: that user has to repeat the own name.
  LoginChange change{key_user ? std::string() : stored_user, current_access, {}, std::nullopt};
  if (auto it = body.find("username"); it != body.end()) {
    if (it->is_string())
      change.username = it->get<std::string>();
    else if (it->is_null())
      change.username.clear();
    else
      return invalid();
  }
  if (auto it = body.find("access"); it != body.end()) {
    if (!it->is_string()) return invalid();
    change.access = it->get<std::string>();
  }
  if (auto it = body.find("password"); it != body.end()) {
    if (!it->is_string()) return invalid();
    change.password = it->get<std::string>();
  } else if (key_user) {
    return invalid();
  }
  // For an administrator the field is not looked at, so even a value of the wrong type passes
  // there.
  if (auto it = body.find("password_confirm"); key_user && it != body.end()) {
    if (!it->is_string()) return invalid();
    change.confirm = it->get<std::string>();
  }
  // Trimmed before the checks, so that the comparison with the stored name, the length limit and
  // the digest see the same text. The password keeps its spaces.
  change.username = std::string(trim_text(change.username));
  if (change.access.empty()) change.access = current_access;
  return change;
}

// The checks of the values themselves: a user name that a configuration user may keep only,
// lengths and the access level.
std::optional<ApiResponse> refuse_login_values(const ApiRequest& request, const LoginChange& change,
                                               bool key_user, const std::string& stored_user) {
  if (key_user && change.username != stored_user)
    return field_error_response(
        request, 403, "The username cannot be changed by a configuration user", "username");
  // The digest is made over "name:password". With a colon in the name, "a:b" with "c" and "a" with
  // "b:c" would both hash "a:b:c".
  if (change.username.find(':') != std::string::npos)
    return field_error_response(request, 400, "Username cannot contain ':'", "username");
  if (utf8::count(change.username) > kMaxCredentialChars)
    return field_error_response(request, 400, "Ensure this value has at most 255 characters.",
                                "username");
  if (utf8::count(change.password) > kMaxCredentialChars)
    return field_error_response(request, 400, "Ensure this value has at most 255 characters.",
                                "password");
  if (!is_access_level(change.access))
    return field_error_response(
        request, 400,
        fmt::format("Select a valid choice. {} is not one of the available choices.",
                    change.access),
        "access");
  return std::nullopt;
}

// A configuration user's new password must be given and confirmed; the caller checks that it
// differs from the current one.
std::optional<ApiResponse> refuse_new_password(const ApiRequest& request,
                                               const LoginChange& change) {
  if (change.password.empty())
    return field_error_response(request, 400, "A new password is required", "password");
  // The confirmation is optional: it is compared when the body has it and is not asked for
  // otherwise.
  if (change.confirm && *change.confirm != change.password)
    return field_error_response(request, 400, "The passwords do not match", "password_confirm");
  return std::nullopt;
}

// An administrator's change without a password keeps the stored credentials, which the
// access level must have unless it needs none.
Task<std::expected<LoginRecord, ApiResponse>> keep_credentials(
    SharedState& shared, const ApiRequest& request, const std::string& key,
    const KeyAccess& current, const LoginChange& change, const std::string& stored_user) {
  const bool optional_credentials = change.access == "public" || change.access == "disabled";
  const auto not_saved = [&] { return std::unexpected(error_response(request, 500, kNotSaved)); };
  if (!current.digest && !optional_credentials)
    co_return std::unexpected(field_error_response(
        request, 400, "A password is required for this access mode", "password"));
  // The user name is part of the hashed text, so the stored digest would not fit a new name; a
  // rename needs the password to make a new digest.
  if (change.username != stored_user)
    co_return std::unexpected(field_error_response(
        request, 400, "Set a password when changing the username", "username"));
  // The record to write back is built from the login as stored, not from the resolved view in
  // `current`. The two can disagree, so the need for a digest is tested again below, and a
  // mismatch ends with 500 instead of writing a login without credentials.
  const LoginLookup login = co_await read_login(*shared.store, key);
  if (login.kind == LoginLookup::Kind::Invalid) co_return not_saved();
  if (login.kind == LoginLookup::Kind::None) {
    if (!optional_credentials) co_return not_saved();
    co_return LoginRecord{change.access, std::nullopt, std::nullopt};
  }
  if (!login.record.digest && !optional_credentials) co_return not_saved();
  co_return LoginRecord{change.access, login.record.username, login.record.digest};
}

Task<ApiResponse> set_login(SharedState& shared, const ApiRequest& request, const std::string& key,
                            const KeyAccess& current) {
  const ServerState& s = shared.settings;
  if (!co_await may_set_login(shared, request, key, current))
    co_return unauthorized_response(s, request, key);
  auto body = json_object_body(request);
  if (!body) co_return std::move(body.error());
  const bool key_user = request_role(request) == Role::KeyUser;
  if (key_user && body->contains("access"))
    co_return field_error_response(request, 403,
                                   "Only an administrator may set configuration access", "access");
  // The level of the record comes before the effective one in the call below, so a change that
  // leaves out the access writes back the recorded level.
  const std::string stored_user = current.username.value_or("");
  auto change = read_login_change(request, *body, key_user, stored_user,
                                  current.record_access.value_or(current.access));
  if (!change) co_return std::move(change.error());
  if (auto refused = refuse_login_values(request, *change, key_user, stored_user))
    co_return std::move(*refused);

  // Stays empty until one path fills it. keep_credentials does so for an administrator without a
  // password; a configuration user, or an administrator with a password, falls through to the
  // hashing below.
  std::optional<LoginRecord> record;
  if (key_user) {
    if (auto refused = refuse_new_password(request, *change)) co_return std::move(*refused);
    if (co_await login_credentials_match(*shared.store, current.digest, change->username,
                                         change->password))
      co_return field_error_response(
          request, 400, "The new password must differ from the current password", "password");
  } else if (change->password.empty()) {
    auto kept = co_await keep_credentials(shared, request, key, current, *change, stored_user);
    if (!kept) co_return std::move(kept.error());
    record = std::move(*kept);
  }
  if (!record) {
    std::string digest =
        co_await hash_password_async(*shared.store, change->username + ":" + change->password);
    record = LoginRecord{change->access, change->username, std::move(digest)};
  }
  if (!co_await write_login(*shared.store, key, std::move(*record)))
    co_return error_response(request, 500, kNotSaved);
  if (!wants_json(request)) co_return text_response(200, "Successfully set authentication");
  // Only the answer says "locked" for a "user" login under the configuration lock; the record
  // written above keeps "user".
  const std::string state = change->access == "user" && s.config_lock ? "locked" : change->access;
  co_return json_response(200, nlohmann::json{{"auth_state", state}, {"error", nullptr}});
}

}  // namespace

Task<ApiResponse> api_auth(NotifyServer server, const ApiRequest& request,
                           std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  const ServerState& s = shared.settings;
  if (s.stateful_mode == StatefulMode::Disabled)
    co_return error_response(request, 403, "Persistent configuration storage is disabled");
  if (request.method == "POST" && content_type_essence(request) != "application/json")
    co_return error_response(request, 400, "Content-Type must be application/json");
  if (!s.auth_required)
    co_return error_response(
        request, 403, "Authentication mode is disabled (set BELLCRY_AUTH_REQUIRED to enable it)");
  auto key = resolve_key(request, path_key);
  if (!key) co_return std::move(key.error());
  const KeyAccess current = co_await resolve_key_access(shared, *key);

  // POST leaves before the general key check because set_login applies its own rule, which depends
  // on where the current login comes from.
  if (request.method == "POST") co_return co_await set_login(shared, request, *key, current);
  if (!co_await check_key_access(shared, request, *key, false))
    co_return unauthorized_response(s, request, *key);
  if (request.method == "DELETE") {
    if (request_role(request) != Role::Admin)
      co_return error_response(
          request, 403, "Global administrator credentials are required to remove authentication");
    // A login that was not there counts as removed, so repeating the request succeeds again.
    if (co_await remove_login(*shared.store, *key) == RemoveOutcome::Failed)
      co_return error_response(request, 500, "The authentication could not be removed");
    if (!wants_json(request)) co_return text_response(200, "Successfully removed authentication");
    co_return json_response(200, nlohmann::json{{"auth_state", "admin"}, {"error", nullptr}});
  }
  // The name is shown only together with a digest; a record that has just one of the two answers
  // with an empty user name.
  const bool has_credentials = current.username && current.digest;
  co_return json_response(200,
                          nlohmann::json{{"access", current.record_access.value_or(current.access)},
                                         {"mode", current.source},
                                         {"username", has_credentials ? *current.username : ""}});
}

}  // namespace tidewing::app::serve
