// The per-key decisions of the server: which access applies to a key, whether the key is
// closed to configuration management, whether a request may use it (verifying the key's
// Basic credentials, with a short cache of verified ones), and which targets of a stored
// configuration text may be used.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "config/loader.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

struct KeyAccess {
  std::string access;  // "user", "locked", "public" or "disabled"
  std::string source;  // "disabled", "global" or "assigned"
  std::optional<std::string> username;
  std::optional<std::string> digest;
  std::optional<std::string> record_access;  // the login record's own access text
};

Task<KeyAccess> resolve_key_access(SharedState& shared, std::string key);
// The key's access from its login as `read_login` answered it (authentication on).
KeyAccess key_access_of_login(const ServerState& settings, const LoginLookup& login);
// `known`: the key's access as this request already resolved it (the login is then not read
// again).
Task<bool> key_access_is_restricted(SharedState& shared, std::optional<std::string> key,
                                    const KeyAccess* known = nullptr);
Task<bool> may_manage_key(SharedState& shared, const ApiRequest& request,
                          std::optional<std::string> key, const KeyAccess* known = nullptr);
// `public_allowed`: the request sends notifications, so a "public" key admits it.
// `resolved`, when given, receives the key's access when the check had to resolve it.
// `known`: the key's access as this request has just read it (the login is then not read
// again).
Task<bool> check_key_access(SharedState& shared, const ApiRequest& request, std::string key,
                            bool public_allowed, std::optional<KeyAccess>* resolved = nullptr,
                            const KeyAccess* known = nullptr);

// The HMAC name of a verified credential set (each field length-prefixed, 8 bytes big-endian).
std::string verified_login_name(std::string_view secret, std::string_view key,
                                std::string_view user, std::string_view password,
                                std::string_view digest);

// How the server loads a configuration text: held in memory and untrusted, through the
// server's fetch policy, with its include depth and template setting.
config::LoaderSettings server_loader_settings(const SharedState& shared);

// The text loaded as an untrusted in-memory configuration, with the denied kinds dropped;
// the loading error's text otherwise.
Task<std::expected<config::LoadedConfig, std::string>> load_allowed_targets(
    SharedState& shared, std::string text, config::ConfigFormat format);

}  // namespace tidewing::app::serve
