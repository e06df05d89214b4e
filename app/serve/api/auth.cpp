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

constexpr std::size_t kMaxCredentialChars = 255;
constexpr std::string_view kNotSaved = "The authentication could not be saved";

bool is_access_level(std::string_view access) {
  return access == "user" || access == "locked" || access == "public" || access == "disabled";
}

Task<ApiResponse> set_login(SharedState& shared, const ApiRequest& request, const std::string& key,
                            const KeyAccess& current) {
  const ServerState& s = shared.settings;
  if (current.source == "assigned") {
    if (!co_await check_key_access(shared, request, key, false))
      co_return unauthorized_response(s, request, key);
  } else if (request_role(request) != Role::Admin) {
    co_return unauthorized_response(s, request, key);
  }
  auto body = json_object_body(request);
  if (!body) co_return std::move(body.error());
  const bool key_user = request_role(request) == Role::KeyUser;
  if (key_user && body->contains("access"))
    co_return field_error_response(request, 403,
                                   "Only an administrator may set configuration access", "access");

  const std::string stored_user = current.username.value_or("");
  const std::string current_access = current.record_access.value_or(current.access);
  const auto invalid = [&] {
    return error_response(request, 400, "Valid username and password fields are required");
  };
  std::string username = key_user ? std::string() : stored_user;
  if (auto it = body->find("username"); it != body->end()) {
    if (it->is_string())
      username = it->get<std::string>();
    else if (it->is_null())
      username.clear();
    else
      co_return invalid();
  }
  std::string access = current_access;
  if (auto it = body->find("access"); it != body->end()) {
    if (!it->is_string()) co_return invalid();
    access = it->get<std::string>();
  }
  std::string password;
  if (auto it = body->find("password"); it != body->end()) {
    if (!it->is_string()) co_return invalid();
    password = it->get<std::string>();
  } else if (key_user) {
    co_return invalid();
  }
  std::optional<std::string> confirm;
  if (auto it = body->find("password_confirm"); key_user && it != body->end()) {
    if (!it->is_string()) co_return invalid();
    confirm = it->get<std::string>();
  }

  username = std::string(trim_text(username));
  if (key_user && username != stored_user)
    co_return field_error_response(
        request, 403, "The username cannot be changed by a configuration user", "username");
  if (access.empty()) access = current_access;
  if (username.find(':') != std::string::npos)
    co_return field_error_response(request, 400, "Username cannot contain ':'", "username");
  if (utf8::count(username) > kMaxCredentialChars)
    co_return field_error_response(request, 400, "Ensure this value has at most 255 characters.",
                                   "username");
  if (utf8::count(password) > kMaxCredentialChars)
    co_return field_error_response(request, 400, "Ensure this value has at most 255 characters.",
                                   "password");
  if (!is_access_level(access))
    co_return field_error_response(
        request, 400,
        fmt::format("Select a valid choice. {} is not one of the available choices.", access),
        "access");
  const bool optional_credentials = access == "public" || access == "disabled";

  std::optional<LoginRecord> record;
  if (key_user) {
    if (password.empty())
      co_return field_error_response(request, 400, "A new password is required", "password");
    if (confirm && *confirm != password)
      co_return field_error_response(request, 400, "The passwords do not match",
                                     "password_confirm");
    if (co_await login_credentials_match(*shared.store, current.digest, username, password))
      co_return field_error_response(
          request, 400, "The new password must differ from the current password", "password");
  } else if (password.empty()) {
    if (!current.digest && !optional_credentials)
      co_return field_error_response(request, 400, "A password is required for this access mode",
                                     "password");
    if (username != stored_user)
      co_return field_error_response(request, 400, "Set a password when changing the username",
                                     "username");
    const LoginLookup login = co_await read_login(*shared.store, key);
    if (login.kind == LoginLookup::Kind::Invalid) co_return error_response(request, 500, kNotSaved);
    if (login.kind == LoginLookup::Kind::None) {
      if (!optional_credentials) co_return error_response(request, 500, kNotSaved);
      record = LoginRecord{access, std::nullopt, std::nullopt};
    } else {
      if (!login.record.digest && !optional_credentials)
        co_return error_response(request, 500, kNotSaved);
      record = LoginRecord{access, login.record.username, login.record.digest};
    }
  }
  if (!record) {
    std::string digest = co_await hash_password_async(*shared.store, username + ":" + password);
    record = LoginRecord{access, username, std::move(digest)};
  }
  if (!co_await write_login(*shared.store, key, std::move(*record)))
    co_return error_response(request, 500, kNotSaved);
  if (!wants_json(request)) co_return text_response(200, "Successfully set authentication");
  const std::string state = access == "user" && s.config_lock ? "locked" : access;
  co_return json_response(200, nlohmann::json{{"auth_state", state}, {"error", nullptr}});
}

}  // namespace

Task<ApiResponse> api_auth(SharedState& shared, const ApiRequest& request,
                           std::optional<std::string> path_key) {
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

  if (request.method == "POST") co_return co_await set_login(shared, request, *key, current);
  if (!co_await check_key_access(shared, request, *key, false))
    co_return unauthorized_response(s, request, *key);
  if (request.method == "DELETE") {
    if (request_role(request) != Role::Admin)
      co_return error_response(
          request, 403, "Global administrator credentials are required to remove authentication");
    if (co_await remove_login(*shared.store, *key) == RemoveOutcome::Failed)
      co_return error_response(request, 500, "The authentication could not be removed");
    if (!wants_json(request)) co_return text_response(200, "Successfully removed authentication");
    co_return json_response(200, nlohmann::json{{"auth_state", "admin"}, {"error", nullptr}});
  }
  const bool has_credentials = current.username && current.digest;
  co_return json_response(200,
                          nlohmann::json{{"access", current.record_access.value_or(current.access)},
                                         {"mode", current.source},
                                         {"username", has_credentials ? *current.username : ""}});
}

}  // namespace tidewing::app::serve
