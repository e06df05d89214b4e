/*
 * Decides whether a caller may use or manage a key, and loads configuration texts under the
 * server's limits. A stored login is turned into a KeyAccess, which check_key_access tests against
 * the request's Basic credentials and key_access_is_restricted reads for its access mode. Callers
 * that already hold a KeyAccess pass it as `known` and spare a second store read. The coroutines
 * keep references and pointers across suspension, so the shared state, the request and `known`
 * must outlive the task.
 */
#include "serve/key_access.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "config/loader.hpp"

namespace tidewing::app::serve {

Task<KeyAccess> resolve_key_access(SharedState& shared, std::string key) {
  const ServerState& s = shared.settings;
  const std::string open = s.config_lock ? "locked" : "user";
  // With authentication off the store is not read at all.
  if (!s.auth_required) co_return KeyAccess{open, "disabled", {}, {}, {}};
  const LoginLookup login = co_await read_login(*shared.store, std::move(key));
  co_return key_access_of_login(s, login);
}

KeyAccess key_access_of_login(const ServerState& s, const LoginLookup& login) {
  switch (login.kind) {
    case LoginLookup::Kind::None:
      return KeyAccess{s.config_lock ? "locked" : "user", "global", {}, {}, {}};
    case LoginLookup::Kind::Invalid:
      // Fails closed: without a digest no password can pass, and "locked" keeps the key
      // restricted.
      return KeyAccess{"locked", "assigned", {}, {}, {}};
    case LoginLookup::Kind::Record:
      break;
  }
  const LoginRecord& r = login.record;
  // The configuration lock lowers only "user"; "public" and "disabled" stay as they are. The
  // record's own value travels unchanged in the last field.
  std::string access = r.access == "user" && s.config_lock ? "locked" : r.access;
  return KeyAccess{std::move(access), "assigned", r.username, r.digest, r.access};
}

Task<bool> key_access_is_restricted(SharedState& shared, std::optional<std::string> key,
                                    const KeyAccess* known) {
  const ServerState& s = shared.settings;
  // The order matters: a disabled stateful mode wins over the configuration lock, and the lock
  // applies even without a key or with authentication off.
  if (s.stateful_mode == StatefulMode::Disabled) co_return false;
  if (s.config_lock) co_return true;
  if (!key || !s.auth_required) co_return false;
  std::string access;
  if (known) {
    access = known->access;
  } else {
    access = (co_await resolve_key_access(shared, std::move(*key))).access;
  }
  co_return access == "locked" || access == "public" || access == "disabled";
}

Task<bool> may_manage_key(SharedState& shared, const ApiRequest& request,
                          std::optional<std::string> key, const KeyAccess* known) {
  // Only the administrator passes by role; a KeyUser is still bound by the key's access mode.
  if (request_role(request) == Role::Admin) co_return true;
  co_return !co_await key_access_is_restricted(shared, std::move(key), known);
}

std::string verified_login_name(std::string_view secret, std::string_view key,
                                std::string_view user, std::string_view password,
                                std::string_view digest) {
  std::string message;
  for (std::string_view field : {key, user, password, digest}) {
    // Each field is preceded by its length as eight big-endian bytes, so "ab","c" and "a","bc"
    // give different messages. The 64-bit type is needed for the shift by 56. With the digest
    // included, a changed password record no longer matches old cache entries.
    const std::uint64_t n = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((n >> shift) & 0xFF);
    message.append(field);
  }
  return hmac_sha256(secret, message);
}

namespace {

// The cache's answer for a name: whether it still counts. Purges expired entries on a miss.
bool verified_recently(VerifiedLogins& cache, const std::string& name) {
  std::lock_guard lock(cache.mutex);
  // A poisoned cache answers nothing, so each login goes through the full password check.
  if (cache.poisoned) return false;
  const auto now = cache.now();
  auto counts = [&](VerifiedLogins::Clock::time_point at) {
    // Age is cut to whole seconds and must stay below the limit. A hit does not renew the entry;
    // its life runs from the verification.
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) < kVerifiedLoginLife;
  };
  if (auto it = cache.entries.find(name); it != cache.entries.end() && counts(it->second))
    return true;
  // Frees room for remember_verified, which does not evict anything itself.
  std::erase_if(cache.entries, [&](const auto& e) { return !counts(e.second); });
  return false;
}

void remember_verified(VerifiedLogins& cache, const std::string& name) {
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return;
  // When full, a new name is simply not stored: the login still succeeds and is verified again
  // next time.
  if (cache.entries.size() >= kVerifiedLoginCap && !cache.entries.contains(name)) return;
  try {
    cache.entries.insert_or_assign(name, cache.now());
  } catch (...) {
    // The exception stops here, so a failed insertion costs the cache, not the login.
    cache.poisoned = true;
  }
}

}  // namespace

Task<bool> check_key_access(SharedState& shared, const ApiRequest& request, std::string key,
                            bool public_allowed, std::optional<KeyAccess>* resolved,
                            const KeyAccess* known) {
  // Recorded before the first return, so refused requests show their key too.
  request.event->set_key(key);
  const Role role = request_role(request);
  if (role == Role::AuthOff || role == Role::Admin) co_return true;
  KeyAccess access;
  if (known)
    access = *known;
  else
    access = co_await resolve_key_access(shared, key);
  // Filled before the access tests, so the caller has it even after a refusal; for AuthOff and
  // Admin it stays untouched.
  if (resolved) *resolved = access;
  if (public_allowed && access.access == "public") co_return true;
  if (!access.digest) co_return false;
  const auto header = header_value(request, "authorization");
  if (!header) co_return false;
  const auto credentials = parse_basic_auth(*header);
  if (!credentials) co_return false;
  const std::string name = verified_login_name(shared.server_secret, key, credentials->user,
                                               credentials->password, *access.digest);
  // A record without a user name accepts any. The test is needed on a cache hit too, because the
  // cached name does not cover the record's user name.
  const bool user_matches = !access.username || *access.username == credentials->user;
  if (verified_recently(shared.verified, name)) {
    if (!user_matches) co_return false;
  } else {
    if (!user_matches) co_return false;
    const bool ok = co_await verify_password_async(
        *shared.store, credentials->user + ":" + credentials->password, *access.digest);
    if (!ok) co_return false;
    remember_verified(shared.verified, name);
  }
  // Tested after the password, so that only a proven login leaves the note that turns the 401 into
  // a 403.
  if (access.access == "disabled") {
    request.disabled_key->set(key);
    co_return false;
  }
  request.event->set_role(Role::KeyUser);
  co_return true;
}

config::LoaderSettings server_loader_settings(const SharedState& shared) {
  config::LoaderSettings settings;
  // Clamped before the cast: 4000000000 becomes 2147483647 instead of a negative budget.
  settings.include_budget =
      static_cast<std::int32_t>(std::min<std::uint32_t>(shared.settings.recursion_max, 0x7FFFFFFF));
  settings.allow_file_includes = false;
  settings.allow_templates = shared.settings.allow_templates;
  settings.default_format = config::ConfigFormat::Unknown;
  settings.fetch_policy = shared.fetch_policy;
  return settings;
}

Task<std::expected<config::LoadedConfig, std::string>> load_allowed_targets(
    SharedState& shared, std::string text, config::ConfigFormat format) {
  auto loaded = co_await config::load_config_text(std::move(text), shared.platform,
                                                  server_loader_settings(shared), format);
  if (!loaded) co_return std::unexpected(loaded.error().display());
  const auto& denied = shared.settings.denied_services;
  std::vector<config::ConfigItem> kept;
  std::vector<std::string> kept_urls;
  // Index into target_urls, which runs parallel to the Target items alone. It advances for denied
  // targets too: with Target A, entry B, Target C and URLs a, c, denying A leaves B and C with URL
  // c.
  std::size_t ready = 0;
  for (auto& item : loaded->targets) {
    const bool is_target = std::holds_alternative<Target>(item);
    const std::string_view id =
        is_target ? std::get<Target>(item).details->id : std::get<ConfigEntry>(item).details->id;
    // Decided before the item is moved below, since `id` is a view into its details.
    const bool keep = !denied.contains(std::string(id));
    if (is_target) {
      if (keep && ready < loaded->target_urls.size())
        kept_urls.push_back(loaded->target_urls[ready]);
      ++ready;
    }
    if (keep) kept.push_back(std::move(item));
  }
  loaded->targets = std::move(kept);
  loaded->target_urls = std::move(kept_urls);
  co_return std::move(*loaded);
}

}  // namespace tidewing::app::serve
