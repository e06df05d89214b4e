/*
 * Serves the stored configurations over HTTP: reading, saving, removing and moving the one of a
 * key, listing the keys, and listing the URLs of a key. The handlers that read or change a
 * configuration start with admit_config_request, which returns the key once storage mode, login
 * and management rights allow it; the two listings make their own checks. A key may own a text
 * file, a YAML file and two side files, "lock" for the login and "created" for the creation time,
 * which removal and move have to treat as a group. Long file work runs on the store's pool through
 * on_store_pool.
 */
#include "serve/api/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "base/durable_file.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "config/loader.hpp"
#include "config/template.hpp"
#include "config/text.hpp"
#include "config/yaml/load.hpp"
#include "core/args.hpp"
#include "core/target.hpp"
#include "core/target_list.hpp"
#include "serve/blocking.hpp"
#include "serve/key_access.hpp"
#include "serve/payload.hpp"

namespace tidewing::app::serve {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLog = "tidewing::serve::store";
constexpr std::string_view kDenied = "The site has been configured to deny this request";

ApiResponse no_content() { return make_response(204, "", ""); }

// R is deduced from on_failure, so callers pass a value of the very type that fn returns, such as
// false for a job that returns bool.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_store_pool(ConfigStore& store, F fn, R on_failure) {
  return run_blocking_job(store.runtime(), store.runtime().pool, std::move(fn),
                          std::move(on_failure));
}

fs::path config_path(const SharedState& shared, std::string_view key, bool yaml) {
  return config_file_name(shared.store->layout(), key, yaml);
}

fs::path side_path(const SharedState& shared, std::string_view key, std::string_view ext) {
  return side_file_path(shared.store->layout(), key, ext);
}

// The fingerprint holds seconds and nanoseconds apart; the sum is cut to the resolution of the
// system clock. Without a modification time there is no result, and saved_response then leaves out
// both time headers.
std::optional<std::chrono::system_clock::time_point> mtime_point(const FileFingerprint& fp) {
  if (!fp.mtime) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(fp.mtime->first) + std::chrono::nanoseconds(fp.mtime->second)));
}

}  // namespace

// The order of the checks decides the answer: disabled storage comes before a bad key, a bad key
// before a failed login, and a failed login before missing management rights. On success the
// resolved key is returned, and callers should go on with that one and not with path_key.
Task<std::expected<std::string, ApiResponse>> admit_config_request(
    SharedState& shared, const ApiRequest& request, std::optional<std::string> path_key) {
  const ServerState& s = shared.settings;
  if (s.stateful_mode == StatefulMode::Disabled)
    co_return std::unexpected(
        error_response(request, 403, "Persistent configuration storage is disabled"));
  auto key = resolve_key(request, path_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::optional<KeyAccess> access;  // the login as the check read it
  if (!co_await check_key_access(shared, request, *key, false, &access))
    co_return std::unexpected(unauthorized_response(s, request, *key));
  // The login that the check has read is handed on; a null pointer says that it read none.
  if (!co_await may_manage_key(shared, request, *key, access ? &*access : nullptr))
    co_return std::unexpected(error_response(request, 403, kDenied));
  co_return std::move(*key);
}

ApiResponse success_response(const ApiRequest& request, std::string_view message) {
  // The message is for text callers alone; a JSON caller gets a null error.
  if (wants_json(request)) return json_response(200, nlohmann::json{{"error", nullptr}});
  return text_response(200, std::string(message));
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  // Rounded down to whole seconds, then held at zero, so a time before 1970 prints as
  // 1970-01-01T00:00:00.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(std::max<std::int64_t>(seconds, 0));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The text names no
  // zone; saved_response sends the zone in a header of its own.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Items that are not strings are dropped without an error, and a value that is not an array gives
// an empty list.
std::vector<std::string> json_string_items(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Keeps the URL texts as they were given, in their order and with duplicates. A text that does not
// parse and one of a denied service are dropped alike, so the caller sees a refusal only as a
// shorter list.
std::vector<std::string> keep_allowed_urls(const SharedState& shared,
                                           std::span<const std::string> urls) {
  std::vector<std::string> kept;
  for (const std::string& url : urls) {
    auto target = target_from_url_text(url);
    if (!target) continue;
    if (shared.settings.denied_services.contains(std::string(target->details->id))) continue;
    kept.push_back(url);
  }
  return kept;
}

// Tells a broken document from one that merely has no targets. An empty document is fine; a list
// or a plain value at the top is broken, and so is a map whose template section cannot be read.
bool yaml_config_is_broken(std::string_view text) {
  auto root = config::load_yaml_single(text);
  if (!root) return true;
  if (root->is_null()) return false;
  if (!root->is_map()) return true;
  const config::YamlValue* section = config::yaml_map_get(*root, "template");
  return section && !config::read_template_section(*section);
}

Task<ApiResponse> api_get_config(NotifyServer server, const ApiRequest& request,
                                 std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  auto key = co_await admit_config_request(shared, request, std::move(path_key));
  if (!key) co_return std::move(key.error());
  StoredLookup stored = co_await load_stored_config(*shared.store, *key);
  // No configuration is an ordinary answer, 204 without a body; one that exists but cannot be read
  // is a 500.
  if (std::holds_alternative<NoConfig>(stored)) co_return no_content();
  if (std::holds_alternative<ConfigUnreadable>(stored))
    co_return error_response(request, 500, "An error occurred accessing configuration");
  StoredConfig& config = std::get<StoredConfig>(stored);
  const bool yaml = config.format == config::ConfigFormat::Yaml;
  if (wants_json(request))
    co_return json_response(200, nlohmann::json{{"config", std::move(config.text)},
                                                {"format", yaml ? "yaml" : "text"}});
  co_return make_response(200, yaml ? "text/yaml; charset=utf-8" : "text/plain; charset=utf-8",
                          std::move(config.text));
}

namespace {

// The answer of a successful save, with the stored file's times.
Task<ApiResponse> saved_response(SharedState& shared, const ApiRequest& request,
                                 const std::string& key) {
  ApiResponse response = success_response(request, "Successfully saved configuration");
  std::optional<std::chrono::system_clock::time_point> modified;
  // Text is looked up before YAML, and the first file found supplies the times.
  for (bool yaml : {false, true}) {
    auto fp = co_await stored_file_fingerprint(*shared.store, config_path(shared, key, yaml));
    if (!fp) continue;
    modified = mtime_point(*fp);
    break;
  }
  if (modified) {
    // Without a recorded creation time, the modification time stands in for it.
    const auto created = co_await config_created_time(*shared.store, key);
    response = add_header(std::move(response), "X-Bellcry-Config-Created",
                          format_timestamp(created.value_or(*modified)));
    response =
        add_header(std::move(response), "X-Bellcry-Config-MTime", format_timestamp(*modified));
  }
  co_return add_header(std::move(response), "X-Bellcry-Timezone", "Etc/UTC");
}

// The fields of a JSON body, of which `urls` must be a text or a list of texts and `config`
// and `format` texts; else of a form, where an empty `urls` counts as none.
std::expected<nlohmann::json, ApiResponse> config_fields(const ApiRequest& request) {
  if (!is_json_request(request)) {
    nlohmann::json fields = std::move(form_payload(request).object);
    // A form sends its empty inputs too. With the empty field erased, api_add_config goes on to
    // `config`; in a JSON body an empty `urls` stays and ends as "No valid URLs defined".
    if (auto urls = fields.find("urls"); urls != fields.end() && *urls == "") fields.erase(urls);
    return fields;
  }
  auto body = json_object_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto urls = body->find("urls"); urls != body->end()) {
    // An empty list passes here, since all_of holds for no items; save_url_list refuses it
    // afterwards because no URL is left.
    const bool ok = urls->is_string() ||
                    (urls->is_array() && std::all_of(urls->begin(), urls->end(),
                                                     [](const auto& v) { return v.is_string(); }));
    if (!ok)
      return std::unexpected(field_error_response(
          request, 400, "The urls field must be a string or list of strings", "urls"));
  }
  for (const char* name : {"config", "format"}) {
    if (auto v = body->find(name); v != body->end() && !v->is_string())
      return std::unexpected(field_error_response(
          request, 400, fmt::format("The {} field must be a string", name), name));
  }
  return std::move(*body);
}

// The allowed URLs of `urls`, saved as a text configuration of one URL a line.
Task<ApiResponse> save_url_list(SharedState& shared, const ApiRequest& request,
                                const std::string& key, const nlohmann::json& urls) {
  // A single text and a list end up in the same form. One text may hold several URLs, which
  // split_urls separates before the filter runs.
  const std::vector<std::string> list = urls.is_string()
                                            ? std::vector<std::string>{urls.get<std::string>()}
                                            : json_string_items(urls);
  const std::vector<std::string> kept = keep_allowed_urls(shared, split_urls(list));
  if (kept.empty()) co_return error_response(request, 400, "No valid URLs defined");
  std::string text;
  // The line break goes between URLs and not after the last: two URLs a and b are stored as a, CR
  // LF, b.
  for (const auto& url : kept) text += (text.empty() ? "" : "\r\n") + url;
  // The joined URLs are a configuration text too, held to the same cap.
  if (text.size() > shared.settings.config_cap_bytes)
    co_return error_response(request, 400, "The configuration payload is too large");
  if (!co_await save_config(*shared.store, key, std::move(text), config::ConfigFormat::Text))
    co_return error_response(request, 500, "The configuration could not be saved");
  co_return co_await saved_response(shared, request, key);
}

// The format that `format` names; none (Unknown) when it is absent, empty or "auto".
std::expected<config::ConfigFormat, ApiResponse> named_format(const ApiRequest& request,
                                                              const nlohmann::json& fields) {
  std::string name;
  if (auto f = fields.find("format"); f != fields.end() && f->is_string())
    name = unicode_lower(trim_text(f->get<std::string>()));
  // Tested before the lookup, because Unknown has two meanings here: returned from this line it
  // asks the caller to detect the format, while a name that the lookup does not know is an error.
  if (name.empty() || name == "auto") return config::ConfigFormat::Unknown;
  const config::ConfigFormat format = config::config_format_from_name(name);
  if (format == config::ConfigFormat::Unknown)
    return std::unexpected(error_response(request, 400, "Invalid configuration format specified"));
  return format;
}

// The text of `config` in the named or detected format, saved when it loads; an empty text
// is saved as it is.
Task<ApiResponse> save_config_text(SharedState& shared, const ApiRequest& request,
                                   const std::string& key, const nlohmann::json& fields) {
  // Reached when there is no `urls` field. The message separates a request without any field from
  // one that has fields but no usable `config`.
  const auto config_field = fields.find("config");
  if (config_field == fields.end() || !config_field->is_string()) {
    co_return error_response(
        request, 400,
        fields.empty() ? "Invalid payload structure provided" : "No configuration provided");
  }
  std::string text = config_field->get<std::string>();
  if (text.size() > shared.settings.config_cap_bytes)
    co_return error_response(request, 400, "The configuration payload is too large");
  auto format = named_format(request, fields);
  if (!format) co_return std::move(format.error());
  // A blank text would give detection nothing to go by, so it skips both detection and loading and
  // counts as text unless a format was named. Its white space is stored unchanged.
  if (trim_text(text).empty()) {
    if (*format == config::ConfigFormat::Unknown) *format = config::ConfigFormat::Text;
  } else {
    if (*format == config::ConfigFormat::Unknown) {
      *format = config::detect_config_format(text);
      if (*format == config::ConfigFormat::Unknown)
        co_return error_response(request, 400,
                                 "The configuration format could not be auto-detected");
    }
    // A trial load: its targets are not kept, it only shows that the text can be read in this
    // format before it replaces the stored one.
    auto loaded = co_await load_allowed_targets(shared, text, *format);
    if (!loaded) co_return error_response(request, 400, "The configuration could not be parsed");
    // A YAML text without targets may still be valid, for example when it holds nothing but
    // template declarations, so it is refused only when the document itself is broken.
    if (loaded->targets.empty() && *format == config::ConfigFormat::Yaml &&
        yaml_config_is_broken(text))
      co_return error_response(request, 400, "The configuration could not be parsed");
  }
  if (!co_await save_config(*shared.store, key, std::move(text), *format))
    co_return error_response(request, 500, "An error occurred saving configuration");
  co_return co_await saved_response(shared, request, key);
}

}  // namespace

Task<ApiResponse> api_add_config(NotifyServer server, const ApiRequest& request,
                                 std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  auto key = co_await admit_config_request(shared, request, std::move(path_key));
  if (!key) co_return std::move(key.error());
  auto fields = config_fields(request);
  if (!fields) co_return std::move(fields.error());
  // When a request has both fields, `urls` wins and `config` is ignored.
  if (auto urls = fields->find("urls"); urls != fields->end())
    co_return co_await save_url_list(shared, request, *key, *urls);
  co_return co_await save_config_text(shared, request, *key, *fields);
}

// ---- removal and move ----

namespace {

// Opens the login file without creating or truncating it and sets its modification time to
// now, so that the clean-up counts the login's age from this moment.
void refresh_login_age(const fs::path& path, const std::string& key) {
  // O_NOFOLLOW makes the open fail when the path is a symbolic link. That, like a missing login
  // file, ends the refresh without a log entry.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The first entry is the access time, which stays as it is; the second is the modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd, times) != 0)
    log::debug(kStoreLog, "could not refresh the login age of KEY {}: {}", key,
               std::strerror(errno));
  ::close(fd);
}

}  // namespace

Task<ApiResponse> api_delete_config(NotifyServer server, const ApiRequest& request,
                                    std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  auto key = co_await admit_config_request(shared, request, std::move(path_key));
  if (!key) co_return std::move(key.error());
  const bool key_user = request_role(request) == Role::KeyUser;
  ConfigStore& store = *shared.store;
  store.drop_config(*key);
  // Failed outranks Removed, and Removed outranks Missing. A missing text file and a removed YAML
  // file give Removed; once one removal has failed, a later success does not hide it.
  RemoveOutcome outcome = RemoveOutcome::Missing;
  for (bool yaml : {false, true}) {
    const RemoveOutcome r = co_await store_remove(store, config_path(shared, *key, yaml));
    if (r == RemoveOutcome::Failed)
      outcome = RemoveOutcome::Failed;
    else if (r == RemoveOutcome::Removed && outcome != RemoveOutcome::Failed)
      outcome = RemoveOutcome::Removed;
  }
  // The creation time goes only after both configuration files are gone, so a removal that failed
  // half way keeps it for the file that is left. A missing side file is no failure.
  if (outcome != RemoveOutcome::Failed &&
      co_await store_remove(store, side_path(shared, *key, "created")) == RemoveOutcome::Failed)
    outcome = RemoveOutcome::Failed;
  if (outcome == RemoveOutcome::Failed)
    co_return error_response(request, 500, "The configuration could not be removed");
  // A configuration user removes the configuration but keeps the login, whose age starts anew; its
  // result is ignored, so a failed refresh does not turn the removal into an error. For an
  // administrator the login is removed as well, even when there was no configuration.
  if (key_user) {
    // Named before the co_await: GCC 12 mishandles closures made inside one.
    auto refresh = [path = side_path(shared, *key, "lock"), k = *key] {
      refresh_login_age(path, k);
      return true;
    };
    co_await on_store_pool(store, std::move(refresh), false);
  } else if (co_await remove_login(store, *key) == RemoveOutcome::Failed) {
    co_return error_response(
        request, 500, "The configuration was removed, but its authentication could not be removed");
  }
  if (outcome == RemoveOutcome::Removed)
    co_return success_response(request, "Successfully removed configuration");
  co_return no_content();
}

// Moves the files as a group: first a hard link for each pair in order, then the removal of the
// sources in reverse order. Linking fails when the destination name exists, so nothing there is
// overwritten, even if it appeared after the caller looked. The pairs must be on one file system,
// and their order carries meaning: the first is linked first and removed last.
MoveOutcome move_stored_files(std::span<const MovePair> pairs) {
  std::size_t linked = 0;
  for (; linked < pairs.size(); ++linked) {
    const MovePair& pair = pairs[linked];
    std::error_code ec;
    if (!create_directories_0700(pair.to.parent_path())) break;
    fs::create_hard_link(pair.from, pair.to, ec);
    if (ec) break;
    // Synced before any source goes, so that a power cut leaves the file under one name at
    // least.
    (void)sync_directory(pair.to.parent_path());
  }
  if (linked == pairs.size()) {
    // The decrement inside the condition walks an unsigned index down to zero: three pairs are
    // visited as 2, 1, 0.
    for (std::size_t i = pairs.size(); i-- > 0;) {
      auto removed = remove_file_durably(pairs[i].from);
      if (removed) continue;
      log::warn(kStoreLog, "could not remove {} after moving it: {}", pairs[i].from.string(),
                std::strerror(removed.error()));
      // A source that stays keeps the ones before it, the login last of all; one that was
      // already gone holds nothing back.
      if (removed.error() != ENOENT) break;
    }
    // The destination is complete at this point, so the move counts as done even when a source
    // could not be removed.
    return MoveOutcome::Moved;
  }
  // `linked` is the index of the pair that failed, so the loop takes back the ones before it: a
  // failure at index 2 removes the links 1 and 0. The destination of the failed pair is left
  // alone, since a file there was not made by this call.
  while (linked-- > 0) {
    std::error_code ec;
    fs::remove(pairs[linked].to, ec);
    if (ec) log::error(kStoreLog, "could not restore {}", pairs[linked].from.string());
  }
  // Looked at after the links are taken back, so that the call's own links are not mistaken for
  // files that were there before.
  for (const MovePair& pair : pairs)
    if (fingerprint_of(pair.to)) return MoveOutcome::Occupied;
  return MoveOutcome::Failed;
}

namespace {

// Both functions below hand this out only when the destination is a valid key and differs from the
// source.
struct MoveNames {
  std::string source, destination;
};

// A JSON body names the destination (`to`) of the request's own key.
std::expected<MoveNames, ApiResponse> json_move_names(const ApiRequest& request,
                                                      const std::string& key) {
  auto body = json_object_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  const auto to = body->find("to");
  // The type is tested first because get<std::string>() throws on another type. Unlike the form's
  // names, this one is not trimmed, so surrounding spaces reach the key check.
  if (to == body->end() || !to->is_string() || !is_valid_key(to->get<std::string>()) ||
      to->get<std::string>() == key)
    return std::unexpected(field_error_response(
        request, 400, "A valid destination (to), different from the source, is required", "to"));
  return MoveNames{key, to->get<std::string>()};
}

// A form names both keys (`from` and `to`), which must differ.
std::expected<MoveNames, ApiResponse> form_move_names(const ApiRequest& request) {
  const nlohmann::json object = std::move(form_payload(request).object);
  // An absent field, one that is not a string and one of white space alone all become empty, and
  // the loop below reports them as required.
  auto member = [&](const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? std::string(trim_text(it->get<std::string>()))
                                                 : std::string();
  };
  MoveNames names{member("from"), member("to")};
  // The source is checked before the destination, so when both are bad the answer names `from`.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"from", names.source},
        {"to", names.destination}}) {
    if (value.empty())
      return std::unexpected(field_error_response(request, 400, "This field is required.", name));
    if (!is_valid_key(value))
      return std::unexpected(field_error_response(request, 400, "Enter a valid value.", name));
  }
  if (names.source == names.destination)
    return std::unexpected(error_response(
        request, 400, "The destination configuration ID must differ from the source"));
  return names;
}

// Moves the stored files of the source to the destination, which must hold none of them.
Task<ApiResponse> move_stored_config(SharedState& shared, const ApiRequest& request,
                                     const MoveNames& names) {
  const ServerState& s = shared.settings;
  const std::string& source = names.source;
  const std::string& destination = names.destination;
  ConfigStore& store = *shared.store;
  if (!s.config_lock && !co_await store_writable(store, s.config_dir))
    co_return error_response(request, 424, "The configuration store is not currently writable");
  // Done for both keys before a file moves, so that the store does not go on with what it held for
  // either name.
  for (const std::string& k : {source, destination}) {
    store.drop_config(k);
    store.drop_login(k);
  }
  // The login first: it is linked before the configurations and its source removed after
  // them, so that neither key holds a configuration without its login at any moment.
  const MovePair all[] = {
      {side_path(shared, source, "lock"), side_path(shared, destination, "lock")},
      {config_path(shared, source, false), config_path(shared, destination, false)},
      {config_path(shared, source, true), config_path(shared, destination, true)},
      {side_path(shared, source, "created"), side_path(shared, destination, "created")},
  };
  std::vector<MovePair> present;
  bool configured = false, occupied = false;
  for (std::size_t i = 0; i < std::size(all); ++i) {
    if (co_await is_stored_file(store, all[i].from)) {
      present.push_back(all[i]);
      // The first three entries are the login and the two configuration files, so a login alone
      // can be moved, but a leftover creation time cannot. A change to the order of `all` must
      // keep this bound and the one in the failure check below in step.
      configured = configured || i < 3;
    }
    // Side files count too: a destination that has just a login is occupied, and its login is not
    // replaced.
    if (co_await is_stored_file(store, all[i].to)) occupied = true;
  }
  // Tested before the destination, so a source without files answers 404 even when the destination
  // is taken.
  if (!configured) co_return error_response(request, 404, "There was no configuration to move");
  const auto taken = [&] {
    return field_error_response(request, 409, "A configuration already exists at the destination",
                                "to");
  };
  if (occupied) co_return taken();
  // The closure owns the list, because the job runs on the pool and move_stored_files sees it
  // through a span.
  auto move = [present = std::move(present)] { return move_stored_files(present); };
  const MoveOutcome outcome = co_await on_store_pool(store, std::move(move), MoveOutcome::Failed);
  // The look above and the move are separate steps; a file that appeared at the destination in
  // between is found here and gets the same 409.
  if (outcome == MoveOutcome::Occupied) co_return taken();
  if (outcome == MoveOutcome::Failed) {
    // A removal that raced the move took the source away after it was looked at: there was
    // no configuration to move, as if the removal had come first.
    bool still_configured = false;
    for (std::size_t i = 0; i < 3; ++i)
      if (co_await is_stored_file(store, all[i].from)) still_configured = true;
    if (!still_configured)
      co_return error_response(request, 404, "There was no configuration to move");
    co_return error_response(request, 500, "The configuration could not be moved");
  }
  co_return success_response(request, "Successfully moved configuration");
}

}  // namespace

Task<ApiResponse> api_move_config(NotifyServer server, const ApiRequest& request,
                                  std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  auto key = co_await admit_config_request(shared, request, std::move(path_key));
  if (!key) co_return std::move(key.error());
  // In a JSON body the source is the key admitted above. A form names its own source, which is why
  // the rights are checked once more below when the two differ.
  auto names = is_json_request(request) ? json_move_names(request, *key) : form_move_names(request);
  if (!names) co_return std::move(names.error());
  // A form may name another source, which the caller must be allowed to manage too.
  if (names->source != *key) {
    if (!co_await check_key_access(shared, request, names->source, false))
      co_return unauthorized_response(shared.settings, request, names->source);
    if (!co_await may_manage_key(shared, request, names->source))
      co_return error_response(request, 403, kDenied);
  }
  co_return co_await move_stored_config(shared, request, *names);
}

// ---- listing ----

namespace {

// Derives the keys from the file names. The set sorts them and merges a key's text file, YAML file
// and login into one entry; a directory that cannot be opened gives an empty list.
std::vector<std::string> list_keys_blocking(const fs::path& dir) {
  std::set<std::string> keys;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // File names may hold bytes that are not UTF-8, which the JSON library refuses to write out,
    // so they are replaced here.
    const std::string name = utf8::decode_lossy(it->path().filename().native());
    if (name.starts_with('.')) {
      // A login counts as a key even without a configuration. The name ".home.lock" has 10
      // characters, so 4 are taken from position 1, "home"; a length above 6 leaves at least one
      // character for the key. Other dot files are passed over.
      if (name.size() > 6 && name.ends_with(".lock")) keys.insert(name.substr(1, name.size() - 6));
      continue;
    }
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const auto dot = name.rfind('.');
    // Cut at the last dot, so "a.b.yml" belongs to the key "a.b".
    keys.insert(dot == std::string::npos ? name : name.substr(0, dot));
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

Task<ApiResponse> api_list_keys(NotifyServer server, const ApiRequest& request,
                                std::optional<std::string>) {
  SharedState& shared = *server.shared;
  const ServerState& s = shared.settings;
  // Without authentication there are no roles, and the configuration lock decides instead:
  // unlocked, a caller passes this part of the test; locked, nobody does.
  const bool admin = s.auth_required ? request_role(request) == Role::Admin : !s.config_lock;
  if (!s.admin || s.stateful_mode != StatefulMode::Simple || !admin)
    co_return error_response(request, 403, kDenied);
  auto list = [dir = fs::path(s.config_dir)] { return list_keys_blocking(dir); };
  const std::vector<std::string> keys =
      co_await on_store_pool(*shared.store, std::move(list), std::vector<std::string>());
  if (wants_json(request)) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& key : keys) {
      // The shape of the array depends on the setting: plain key names without authentication,
      // otherwise objects with access, key and user, where a login without a name shows a null
      // user. The second form costs one login lookup per key.
      if (!s.auth_required) {
        out.push_back(key);
        continue;
      }
      const KeyAccess access = co_await resolve_key_access(shared, key);
      out.push_back(
          {{"access", access.access},
           {"key", key},
           {"user", access.username ? nlohmann::json(*access.username) : nlohmann::json()}});
    }
    co_return json_response(200, out);
  }
  std::string text;
  for (const std::string& key : keys) text += (text.empty() ? "" : "\n") + key;
  co_return text_response(200, std::move(text));
}

// Puts each tag in a group of its own, so that one matching tag is enough. Commas, semicolons,
// square brackets and white space separate: "a, b;a" becomes the groups a and b, with the repeated
// a dropped.
TagFilter tag_filter_any_of(std::string_view text) {
  std::vector<std::vector<std::string>> groups;
  std::set<std::string> seen;
  std::size_t pos = 0, start = 0;
  // Two separators in a row leave an empty stretch between them, which adds no tag.
  auto flush = [&](std::size_t end) {
    if (end > start) {
      std::string tag(text.substr(start, end - start));
      if (seen.insert(tag).second) groups.push_back({std::move(tag)});
    }
  };
  while (pos < text.size()) {
    std::size_t len = 1;
    const char c = text[pos];
    // unicode_space_at sets len to the size of the space it finds, so one of several bytes is
    // skipped whole; for the plain separators len stays 1.
    if (c == ',' || c == ';' || c == '[' || c == ']' || unicode_space_at(text, pos, &len)) {
      flush(pos);
      pos += len;
      start = pos;
    } else {
      ++pos;
    }
  }
  // The last tag has no separator after it and would be lost without this call.
  flush(text.size());
  TagFilter filter;
  filter.groups = std::move(groups);
  filter.always = true;
  return filter;
}

namespace {

nlohmann::json tag_details_json(std::span<const TagSpec> tags) {
  std::vector<TagSpec> sorted(tags.begin(), tags.end());
  std::sort(sorted.begin(), sorted.end(), [](const TagSpec& a, const TagSpec& b) {
    return std::tie(a.tag, a.priority) < std::tie(b.tag, b.priority);
  });
  nlohmann::json out = nlohmann::json::array();
  for (const TagSpec& t : sorted) {
    // "exact" shows the priority in each case, "token" only when it was written: ops with a given
    // priority 5 has "5:ops" in both, without a given one its token is "ops".
    out.push_back({{"exact", fmt::format("{}:{}", t.priority, t.tag)},
                   {"name", t.tag},
                   {"priority", t.priority},
                   {"token", t.priority_given ? fmt::format("{}:{}", t.priority, t.tag) : t.tag}});
  }
  return out;
}

// The first `retry` as an unsigned decimal (0 otherwise) and whether any `optional` is yes.
std::pair<std::uint64_t, bool> retry_and_optional(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {0, false};
  std::optional<std::uint64_t> retry;
  bool optional = false;
  for (const auto& [name, value] : split_form_pairs(url.substr(q + 1))) {
    if (name == "retry" && !retry) {
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        // The bound leaves room for one more digit: n is at most (max - 9) / 10 before the step,
        // so n * 10 + 9 cannot overflow. The last few values below the 64-bit maximum are refused
        // with it.
        if (c < '0' || c > '9' || n > (~std::uint64_t{0} - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      // A first `retry` that is not a number counts as 0 and still blocks later ones, so
      // "retry=x&retry=3" gives 0.
      retry = ok ? n : 0;
    } else if (name == "optional" && parse_flag(value, false)) {
      optional = true;
    }
  }
  return {retry.value_or(0), optional};
}

// A text that does not load, has no template section or has an unreadable one gives an empty map,
// so the listing goes on without defaults. Of two declarations with one name, the first default
// stays.
std::map<std::string, std::string> template_defaults(std::string_view text) {
  std::map<std::string, std::string> out;
  auto root = config::load_yaml_single(text);
  if (!root || !root->is_map()) return out;
  const config::YamlValue* section = config::yaml_map_get(*root, "template");
  if (!section) return out;
  auto declarations = config::read_template_section(*section);
  if (!declarations) return out;
  for (const auto& d : *declarations)
    if (d.default_value) out.emplace(d.name, *d.default_value);
  return out;
}

}  // namespace

namespace {

// What the listing shows of each URL.
struct UrlListing {
  // The references point at objects of the request that is being answered, so a listing must not
  // outlive the call it is made for.
  const ServerState& settings;
  bool privacy = false;
  bool show_defaults = false;
  const std::map<std::string, std::string>& defaults;  // of the template variables
  const Asset& asset;
};

// One of target and entry must be set: without a target, the details are read through entry with
// no further test. A template entry has no storage id, so its id is null.
nlohmann::json listed_url(const UrlListing& listing, const Target* target, const ConfigEntry* entry,
                          const std::string& url, const std::vector<TagSpec>& tags,
                          const std::set<std::string>& names) {
  const ServerState& s = listing.settings;
  const ServiceDetails& details = target ? *target->details : *entry->details;
  const auto [retry, optional] = retry_and_optional(url);
  nlohmann::json id = nullptr;
  if (target)
    if (auto storage_id = target_storage_id(*target, listing.asset)) id = *storage_id;
  nlohmann::json templates = nlohmann::json::object();
  if (entry && s.allow_templates) {
    const auto& defaults = listing.defaults;
    for (const std::string& name : entry->template_names) {
      // When defaults are hidden the lookup is skipped, and the variable is still listed, with
      // null as its value.
      auto d = listing.show_defaults ? defaults.find(name) : defaults.end();
      templates[name] = d != defaults.end() ? nlohmann::json(d->second) : nlohmann::json();
    }
  }
  // A denied service stays in the listing and is marked as not enabled.
  return {{"enabled", !s.denied_services.contains(std::string(details.id))},
          {"id", std::move(id)},
          {"optional", optional},
          {"retry", retry},
          {"service_name", std::string(details.name)},
          {"tag_details", tag_details_json(tags)},
          {"tags", names},
          {"template", std::move(templates)},
          {"url", listing.privacy ? redact_url(url) : url}};
}

// The items that the tag filter selects, and the names of their tags.
void list_urls(const UrlListing& listing, const config::LoadedConfig& loaded,
               const TagFilter& filter, std::set<std::string>& all_tags, nlohmann::json& urls) {
  std::size_t ready = 0;
  const TagSelector selector(filter);
  for (const config::ConfigItem& item : loaded.targets) {
    const Target* target = std::get_if<Target>(&item);
    const ConfigEntry* entry = std::get_if<ConfigEntry>(&item);
    std::string url;
    if (target) {
      url = ready < loaded.target_urls.size() ? loaded.target_urls[ready] : std::string();
      // Advances for targets alone and before the tag filter, because target_urls has no place for
      // template entries: with the items target, template, target, the last one takes
      // target_urls[1]. Counting after the filter would give later targets the wrong URL.
      ++ready;
    } else {
      url = match_config_pattern(*entry);
    }
    const std::vector<TagSpec>& tags = target ? target->tags : entry->tags;
    if (!selector.matches(tags)) continue;
    std::set<std::string> names;
    for (const TagSpec& t : tags) names.insert(t.tag);
    // Collected after the filter, so the answer's tag list names only tags of the items it shows.
    all_tags.insert(names.begin(), names.end());
    urls.push_back(listed_url(listing, target, entry, url, tags, names));
  }
}

}  // namespace

Task<ApiResponse> api_json_urls(NotifyServer server, const ApiRequest& request,
                                std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  const ServerState& s = shared.settings;
  if (s.stateful_mode == StatefulMode::Disabled)
    co_return error_response(request, 403, "Persistent configuration storage is disabled");
  auto key = resolve_key(request, path_key);
  if (!key) co_return std::move(key.error());
  if (!co_await check_key_access(shared, request, *key, false))
    co_return unauthorized_response(s, request, *key);
  if (!co_await may_manage_key(shared, request, *key))
    co_return error_response(request, 403, kDenied);
  const bool privacy = parse_flag(api_query_value(request, "privacy"), false);
  // Defaults are configuration text that redact_url does not see, so a listing with privacy leaves
  // them out altogether.
  const bool show_defaults = !privacy && s.allow_templates && !s.config_lock;

  const StoredLookup stored = co_await load_stored_config(*shared.store, *key);
  if (std::holds_alternative<NoConfig>(stored)) co_return no_content();
  if (std::holds_alternative<ConfigUnreadable>(stored)) {
    // The error keeps the `tags` and `urls` members of a normal answer, both empty, so a client
    // can read the same fields in either case.
    co_return json_response(500, nlohmann::json{{"error", "There was no configuration found"},
                                                {"tags", nlohmann::json::array()},
                                                {"urls", nlohmann::json::array()}});
  }
  const StoredConfig& config = std::get<StoredConfig>(stored);
  config::LoaderSettings loader = server_loader_settings(shared);
  auto loaded = co_await config::load_config_text(config.text, shared.platform, std::move(loader),
                                                  config.format);
  std::map<std::string, std::string> defaults;
  if (show_defaults && config.format == config::ConfigFormat::Yaml)
    defaults = template_defaults(config.text);

  // A missing or blank `tag` parameter is replaced by "all" before the filter is built.
  const auto tag_text = api_query_value(request, "tag");
  const TagFilter filter =
      tag_filter_any_of(tag_text && !trim_text(*tag_text).empty() ? *tag_text : "all");
  const Asset asset = server_asset(s, false);
  std::set<std::string> all_tags;
  nlohmann::json urls = nlohmann::json::array();
  // A configuration that does not load still answers 200, with both lists empty.
  if (loaded)
    list_urls({s, privacy, show_defaults, defaults, asset}, *loaded, filter, all_tags, urls);
  co_return json_response(200, nlohmann::json{{"tags", all_tags}, {"urls", std::move(urls)}});
}

}  // namespace tidewing::app::serve
