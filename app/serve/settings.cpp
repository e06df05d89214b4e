/*
 * Turns the texts given on the command line and in the environment into a checked ServerState,
 * driven by one table of settings. serve_args_augment registers the options from the rows,
 * serve_args_from_matches settles the text of each setting from option, variable or default, and
 * resolve_settings runs the rows' readers over those texts. The readers share the ServerState they
 * fill, and several use what an earlier one stored, so they run by the step number in their row
 * and not by their place in the table. The first reader that fails ends the resolution with its
 * message.
 */
#include "serve/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <ranges>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/registry.hpp"
#include "core/service.hpp"

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kLog = "tidewing::serve::settings";
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The negation is done in unsigned arithmetic because -v would overflow for the smallest int64;
// that value gives 9223372036854775808. The size and depth readers use this, so "-3" counts as 3
// there.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow before it happens, and the test for zero keeps the division
  // defined.
  if (a != 0 && b > kMax64 / a) return kMax64;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // kMax64 - a is the room left above a, so the comparison itself cannot wrap around.
  return b > kMax64 - a ? kMax64 : a + b;
}

}  // namespace

// Both bounds are inclusive. A text that is no number and a number out of bounds get different
// messages, and `name` opens both of them.
std::expected<std::int64_t, std::string> parse_bounded_int(std::string_view name,
                                                           std::string_view text, std::int64_t min,
                                                           std::int64_t max) {
  const auto value = text_to_int(text);
  if (!value) return std::unexpected(fmt::format("{} must be a whole number", name));
  if (*value < min || *value > max)
    return std::unexpected(fmt::format("{} must be between {} and {}", name, min, max));
  return *value;
}

// The first character of the trimmed, lower-cased text decides alone: "Yes", "true", "1" and
// "enabled" are yes, while "no", "0", "off" and also "on" are no, since 'o' is not in the list.
// Blank text gives the fallback.
bool parse_flag(std::string_view text, bool fallback) {
  const std::string t = unicode_lower(trim_text(text));
  if (t.empty()) return fallback;
  const char c = t[0];
  return c == '+' || c == '1' || c == 'a' || c == 'e' || c == 'y' || c == 't';
}

// An absent text and a blank one both end at the fallback.
bool parse_flag(const std::optional<std::string>& text, bool fallback) {
  return text ? parse_flag(*text, fallback) : fallback;
}

// Takes the six names in any case and with blanks around them, so " info " gives 20. A number such
// as "20" is not a name and gives none; read_log_level then chooses the level itself.
std::optional<int> parse_log_level(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"TRACE", 5}, {"DEBUG", 10}, {"INFO", 20}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50}};
  const std::string upper = utf8::to_ascii_upper(trim_text(name));
  for (const auto& [n, v] : kLevels)
    if (upper == n) return v;
  return std::nullopt;
}

std::set<std::string> details_list(std::string_view text) {
  std::set<std::string> ids;
  const SchemaMap& map = schema_map_init();
  std::size_t start = 0;
  // `<=` lets an empty text or one ending in a separator yield one last empty item, which is
  // skipped below; after it, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string item = utf8::to_ascii_lower(trim_text(text.substr(start, end - start)));
    start = end + 1;
    // The run stops at the first character that is neither a lower-case letter nor a digit, which
    // cuts off "://" and whatever follows it.
    std::size_t run = 0;
    while (run < item.size() &&
           ((item[run] >= 'a' && item[run] <= 'z') || (item[run] >= '0' && item[run] <= '9')))
      ++run;
    // A name needs at least two characters and a letter in front: "x", "9ab" and the empty items
    // between ", " are passed over.
    if (run < 2 || item[0] < 'a' || item[0] > 'z') continue;
    if (const ServiceDetails* record = map.find(std::string_view(item).substr(0, run)))
      ids.insert(std::string(record->id));
  }
  return ids;
}

namespace {

// A yes/no setting that the server's reader takes for no while the URL reader takes it for
// yes ("on"): refused rather than switched the opposite way of what was written.
std::expected<bool, std::string> read_flag(std::string_view name, const std::string& text,
                                           bool fallback) {
  const bool value = parse_flag(text, fallback);
  const std::string_view t = trim_text(text);
  // One direction is refused: no here but yes for text_to_bool. A blank text is exempt, as it
  // stands for the fallback and not for a written answer.
  if (!t.empty() && !value && text_to_bool(t, false))
    return std::unexpected(fmt::format("{} must be yes or no", name));
  return value;
}

// Unlike the bounded readers, a bad value here does not stop the server: it is logged and
// replaced. With a minimum of 2 and a fallback of 86400, the text "1" gives 86400, not 2.
std::uint64_t whole_or_default(std::string_view name, const std::string& text, std::uint64_t min,
                               std::uint64_t fallback) {
  if (const auto value = text_to_u64(text); value && *value >= min) return *value;
  log::warn(kLog, "{}={} must be a whole number of at least {}; using {}", name, debug_quote(text),
            min, fallback);
  return fallback;
}

bool blank(const std::optional<std::string>& text) { return !text || trim_text(*text).empty(); }

// Looks at code points, not bytes: the controls U+0080 to U+009F take two bytes in UTF-8, and
// their second byte has the same range as the continuation bytes of ordinary letters. decode_next
// moves `pos` on, which is what ends the loop.
bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// ---- the readers of the table ----

using SettingRead = std::expected<void, std::string>;

// For rows whose field is a plain std::string, which are the rows with a default. On a row with an
// optional field std::get throws, so a reader has to match the kind of its row. The rows of
// kGlobalCopies name no text field, and their readers take the numbers from ServeArgs directly.
const std::string& text_of(const SettingSpec& setting, const ServeArgs& args) {
  return args.*std::get<std::string ServeArgs::*>(setting.text);
}

// For rows without a default, where the reader has to tell an absent text from an empty one.
const std::optional<std::string>& optional_of(const SettingSpec& setting, const ServeArgs& args) {
  return args.*std::get<std::optional<std::string> ServeArgs::*>(setting.text);
}

std::expected<std::int64_t, std::string> whole_of(const SettingSpec& setting, const ServeArgs& args,
                                                  std::int64_t min, std::int64_t max) {
  // The message names the environment variable even when the value came from the option.
  return parse_bounded_int(setting.env, text_of(setting, args), min, max);
}

// What an empty text of a yes/no setting means: its default.
bool default_flag(const SettingSpec& setting) {
  // The default text goes through parse_flag too, so a row's "yes" or "no" is the one place that
  // states the default.
  return parse_flag(setting.default_text.value_or(""), false);
}

// The target member is a template argument, so each instance keeps the common reader signature and
// can stand in the table as it is.
template <bool ServerState::*Member>
SettingRead yes_no(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto value = read_flag(setting.env, text_of(setting, args), default_flag(setting));
  if (!value) return std::unexpected(std::move(value.error()));
  s.*Member = *value;
  return {};
}

// A whole number within bounds, kept as it is.
template <auto Member, std::int64_t Min, std::int64_t Max>
SettingRead whole(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto value = whole_of(setting, args, Min, Max);
  if (!value) return std::unexpected(std::move(value.error()));
  // `s.*Member` is an lvalue, so decltype gives a reference type that has to be stripped before
  // the cast. The cast does not check the range: Min and Max must fit the member, as kMaxU32 does
  // for recursion_max.
  s.*Member = std::remove_cvref_t<decltype(s.*Member)>(*value);
  return {};
}

// One of a few words, trimmed and in any case.
template <auto Member, const auto& Words>
SettingRead one_of(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // An empty text equals none of the words and is therefore refused; a variable that is set but
  // empty does not select the default here.
  const std::string word = unicode_lower(trim_text(text_of(setting, args)));
  for (const auto& [name, value] : Words) {
    if (word == name) {
      s.*Member = value;
      return {};
    }
  }
  // The words are listed in the order of their array, for example "BELLCRY_STORAGE_MODE must be
  // one of: auto, flush, memory".
  return std::unexpected(
      fmt::format("{} must be one of: {}", setting.env, fmt::join(Words | std::views::keys, ", ")));
}

// A secret text, none when absent or blank.
template <std::optional<Secret> ServerState::*Member>
SettingRead secret_unless_blank(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // Trimming serves the test alone; the secret is kept with any blanks around it.
  if (const auto& text = optional_of(setting, args); !blank(text)) s.*Member = Secret(*text);
  return {};
}

template <UrlRules ServerState::*Member>
SettingRead url_rules(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  s.*Member = split_url_rules(text_of(setting, args));
  return {};
}

constexpr std::pair<std::string_view, StatefulMode> kStatefulModes[] = {
    {"hash", StatefulMode::Hash},
    {"simple", StatefulMode::Simple},
    {"disabled", StatefulMode::Disabled}};
constexpr std::pair<std::string_view, StoreMode> kStorageModes[] = {
    {"auto", StoreMode::Auto}, {"flush", StoreMode::Flush}, {"memory", StoreMode::Memory}};

SettingRead read_config_dir(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  const std::string& dir = text_of(setting, args);
  // An absent text has become the default in store_text already; this covers a text that was given
  // but is empty. A text of blanks is kept as a directory name.
  s.config_dir = dir.empty() ? std::string(*setting.default_text) : dir;
  return {};
}

SettingRead read_secret_key(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  const auto& key = optional_of(setting, args);
  s.secret_key = key ? Secret(*key) : Secret(std::string(kDefaultSecretKey));
  return {};
}

// The configuration size cap: the upload bound first, which the configuration length lowers.
SettingRead read_upload_bound(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // The full int64 range is passed as bounds, so the one possible error is a text that is no whole
  // number. A negative size counts by its magnitude: "-3" gives 3 MiB, or 3145728 bytes, and a
  // product too large for 64 bits stays at the maximum.
  auto mib = whole_of(setting, args, kMinI64, kMaxI64);
  if (!mib) return std::unexpected(std::move(mib.error()));
  s.config_cap_bytes = saturating_mul(magnitude(*mib), 1048576);
  return {};
}

SettingRead read_config_cap(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto kib = whole_of(setting, args, kMinI64, kMaxI64);
  if (!kib) return std::unexpected(std::move(kib.error()));
  // Needs the upload bound of the step before. With the defaults, 512 KiB is 524288 bytes, below
  // 3145728, and becomes the cap; 4096 KiB would be 4194304 bytes, and the cap stays at 3145728.
  s.config_cap_bytes = std::min(s.config_cap_bytes, saturating_mul(magnitude(*kib), 1024));
  return {};
}

SettingRead read_default_format(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  if (const auto& name = optional_of(setting, args)) {
    const BodyFormat f = format_from_name(*name);
    // An unknown format name is no error: the field keeps the value it had.
    if (f != BodyFormat::Unset) s.default_format = f;
  }
  return {};
}

// The administrator account: the password with the user name, when authentication is on.
SettingRead read_admin_account(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // Runs one step after auth_required, whose result decides between storing the account and
  // logging a warning. An empty password counts as none, whereas the user name may be empty.
  const auto& password = optional_of(setting, args);
  const std::string user = args.user ? std::string(trim_text(*args.user)) : std::string();
  if (password && !password->empty()) {
    // Basic Auth joins name and password with a colon and splits them at the first one, so a name
    // that contains a colon could not be told from its password. The check applies with
    // authentication off as well.
    if (user.find(':') != std::string::npos)
      return std::unexpected("BELLCRY_USER cannot contain ':'");
    if (s.auth_required) {
      // The name is stored trimmed, the password exactly as given.
      s.admin_account = AdminAccount{user, Secret(*password)};
    } else {
      log::warn(kLog,
                "BELLCRY_PASSWORD was set without BELLCRY_AUTH_REQUIRED; authentication is off.");
    }
  } else if (s.auth_required && !user.empty()) {
    // A user name without a password is reported, not refused: the server starts, but with no
    // administrator login.
    log::warn(kLog,
              "BELLCRY_USER was set without BELLCRY_PASSWORD; the administration account is "
              "disabled.");
  }
  return {};
}

SettingRead read_realm(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  const std::string& realm = text_of(setting, args);
  // The realm of Basic Auth travels in a response header, where a line break would end the header
  // line early.
  if (has_control(realm))
    return std::unexpected(fmt::format("{} cannot contain control characters", setting.env));
  s.realm = realm;
  return {};
}

SettingRead read_denied_services(const SettingSpec& setting, const ServeArgs& args,
                                 ServerState& s) {
  s.denied_services = details_list(text_of(setting, args));
  return {};
}

// When given, the allowed services replace the denied ones: every other kind is denied.
SettingRead read_allowed_services(const SettingSpec& setting, const ServeArgs& args,
                                  ServerState& s) {
  const auto& list = optional_of(setting, args);
  // A blank list leaves the denied services from read_denied_services in force. Both rows have the
  // same step, and the stable sort keeps the deny row first because it comes first in the table.
  if (blank(list)) return {};
  // A list that is not blank but holds no known name gives an empty set here, and the loop below
  // then denies each service of the table.
  const std::set<std::string> allowed = details_list(*list);
  s.denied_services.clear();
  for (const ServiceDetails* record : SERVICE_DETAILS_TABLE)
    if (!allowed.contains(std::string(record->id)))
      s.denied_services.insert(std::string(record->id));
  return {};
}

SettingRead read_storage_dir(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // In memory mode the directory stays unset even when one was given, so start_prune passes none
  // to the clean-up. This relies on the storage mode having been read one step earlier.
  if (s.storage_mode == StoreMode::Memory) return {};
  const auto& dir = optional_of(setting, args);
  // Without a directory of its own, the store goes below the configuration directory, by default
  // "tidewing-config/store".
  s.storage_dir = !blank(dir) ? *dir : (std::filesystem::path(s.config_dir) / "store").string();
  return {};
}

SettingRead read_log_level(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  // An unknown level neither fails nor warns; it becomes 20, the value of INFO.
  s.log_level = parse_log_level(text_of(setting, args)).value_or(20);
  return {};
}

SettingRead read_streams_admitted(const SettingSpec& setting, const ServeArgs& args,
                                  ServerState& s) {
  auto queued = whole_of(setting, args, 0, kMaxI64);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The total is streams sending plus streams waiting: the defaults give 4 + 8 = 12, which Core
  // takes as the admission limit. The stream worker count must have been read before. A queue of 0
  // admits just as many streams as can send at once.
  s.streams_admitted = saturating_add(s.stream_worker_count, static_cast<std::uint64_t>(*queued));
  return {};
}

// Absent lets each URL decide.
SettingRead read_emojis(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  const auto& text = optional_of(setting, args);
  if (!text) return {};
  // Blank text means no here: a variable that is set but empty gives Never, while an absent one
  // has left through the return above and lets the URL decide.
  auto emojis = read_flag(setting.env, *text, false);
  if (!emojis) return std::unexpected(std::move(emojis.error()));
  s.emojis = *emojis ? EmojiChoice::Always : EmojiChoice::Never;
  return {};
}

SettingRead read_worker_count(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto workers = whole_of(setting, args, 1, 1048576);
  if (!workers) return std::unexpected(std::move(workers.error()));
  s.worker_count = static_cast<std::uint64_t>(*workers);
  // The default of 4 workers allows 512 requests, the size of the permit pool `requests` in Core.
  // The upper bound on the worker count keeps the product at 134217728 or less, far from overflow.
  s.requests_in_progress = s.worker_count * 128;
  return {};
}

// The copy of the global `--storage-uid-length`.
SettingRead read_storage_uid_length(const SettingSpec& setting, const ServeArgs& args,
                                    ServerState& s) {
  // The value arrives as a number that the command line has parsed, so the range is all there is
  // to check.
  if (args.storage_uid_length < 2 || args.storage_uid_length > 64)
    return std::unexpected(fmt::format("{} must be between 2 and 64", setting.env));
  s.storage_uid_length = args.storage_uid_length;
  return {};
}

// The clean-up: off, or on with the values of the later steps (which are then not read).
SettingRead read_prune_enabled(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto on = read_flag(setting.env, text_of(setting, args), default_flag(setting));
  if (!on) return std::unexpected(std::move(on.error()));
  // An empty value makes the readers of the four later clean-up steps return at once, so a bad
  // text there is not reported while the clean-up is off. start_prune then runs a single sweep
  // instead of the periodic task.
  s.prune = *on ? std::optional<PruneSettings>(PruneSettings{}) : std::nullopt;
  return {};
}

// Durations in seconds stay within what std::chrono::seconds holds.
std::chrono::seconds capped_seconds(std::uint64_t seconds) {
  // The minimum is taken while still unsigned; casting a larger value directly would give a
  // negative duration.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(seconds, static_cast<std::uint64_t>(kMaxI64))));
}

// The interval, and below it the ceiling of the time-out.
SettingRead read_prune_interval(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  if (!s.prune) return {};
  // The minimum of 2 keeps `interval - 1` at 1 or more.
  const std::uint64_t interval = whole_or_default(setting.env, text_of(setting, args), 2, 86400);
  s.prune->interval = capped_seconds(interval);
  // Stored as a ceiling for now, which read_prune_timeout lowers in the next step: an interval of
  // 86400 gives 86399.
  s.prune->timeout = capped_seconds(interval - 1);
  return {};
}

SettingRead read_prune_timeout(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  if (!s.prune) return {};
  const std::uint64_t timeout = whole_or_default(setting.env, text_of(setting, args), 1, 28800);
  // With the defaults, 28800 is below the ceiling of 86399 and stands. With an interval of 3600
  // the ceiling is 3599, and the same 28800 is cut to 3599.
  s.prune->timeout = std::min(s.prune->timeout, capped_seconds(timeout));
  return {};
}

// The copy of the global `--storage-prune-days`: the age of the storage the clean-up removes.
SettingRead read_storage_age(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  if (!s.prune) return {};
  // Must come before the cast, which would turn a negative number of days into a huge age.
  if (args.storage_prune_days < 0)
    return std::unexpected(fmt::format("{} must not be negative", setting.env));
  // 30 days become 2592000 seconds; a number of days too large for the product saturates.
  s.prune->storage_age_seconds =
      saturating_mul(static_cast<std::uint64_t>(args.storage_prune_days), 86400);
  return {};
}

SettingRead read_login_age(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  if (!s.prune) return {};
  auto seconds = whole_of(setting, args, 0, kMaxI64);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  s.prune->login_age_seconds = static_cast<std::uint64_t>(*seconds);
  return {};
}

// Attachments are off at 0 and below.
SettingRead read_attach_size(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto mib = whole_of(setting, args, kMinI64, kMaxI64);
  if (!mib) return std::unexpected(std::move(mib.error()));
  // Zero and negative values mean off here, in contrast to the configuration caps, which take the
  // magnitude. The default of 200 gives 209715200 bytes, from which Core derives the request
  // limits.
  s.attach_size_bytes = *mib <= 0 ? 0 : saturating_mul(static_cast<std::uint64_t>(*mib), 1048576);
  return {};
}

SettingRead read_mapping_depth(const SettingSpec& setting, const ServeArgs& args, ServerState& s) {
  auto depth = whole_of(setting, args, kMinI64, kMaxI64);
  if (!depth) return std::unexpected(std::move(depth.error()));
  // A negative depth counts by its magnitude, so "-5" allows the same depth as "5".
  s.mapping_depth = magnitude(*depth);
  return {};
}

// ---- the table ----

using A = ServeArgs;
using S = ServerState;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The settings in their order; their steps give the order of the resolution.
constexpr SettingSpec kSettings[] = {
    {"config_dir", "config-dir", "BELLCRY_CONFIG_DIR", "DIR", "tidewing-config",
     "Where stored configurations are kept (relative to the working directory)", &A::config_dir, 1,
     read_config_dir},
    {"stateful_mode", "stateful-mode", "BELLCRY_STATEFUL_MODE", "MODE", "hash",
     "`hash`, `simple` or `disabled`: layout of stored configurations", &A::stateful_mode, 2,
     one_of<&S::stateful_mode, kStatefulModes>},
    {"secret_key", "secret-key", "SECRET_KEY", "KEY", std::nullopt,
     "Salt of `hash` file names [default: built-in]", &A::secret_key, 3, read_secret_key, true},
    {"stateless_mode", "stateless-mode", "BELLCRY_STATELESS_MODE", "YES|NO", "yes",
     "`no` refuses stateless `POST /notify`", &A::stateless_mode, 27, yes_no<&S::stateless_mode>},
    {"stateless_urls", "stateless-urls", "BELLCRY_STATELESS_URLS", "URLS", std::nullopt,
     "URLs used by `POST /notify` when the request gives none", &A::stateless_urls, 28,
     secret_unless_blank<&S::stateless_urls>, true},
    {"config_lock", "config-lock", "BELLCRY_CONFIG_LOCK", "YES|NO", "no",
     "Hide configuration content and management from everyone but the administrator",
     &A::config_lock, 30, yes_no<&S::config_lock>},
    {"admin", "admin", "BELLCRY_ADMIN", "YES|NO", "yes",
     "Offer the `GET /cfg` key list (`simple` mode only)", &A::admin, 30, yes_no<&S::admin>},
    {"config_max_length", "config-max-length", "BELLCRY_CONFIG_MAX_LENGTH", "KIB", "512",
     "Largest `config` accepted by `/add`, in KiB", &A::config_max_length, 5, read_config_cap},
    {"upload_max_memory_size", "upload-max-memory-size", "BELLCRY_UPLOAD_MAX_MEMORY_SIZE", "MIB",
     "3", "Upper bound of `--config-max-length`, in MiB", &A::upload_max_memory_size, 4,
     read_upload_bound},
    {"recursion_max", "recursion-max", "BELLCRY_RECURSION_MAX", "N", "1",
     "`include` levels followed, and the highest `X-Bellcry-Recursion-Count` accepted",
     &A::recursion_max, 29, whole<&S::recursion_max, 0, kMaxU32>},
    {"allow_templates", "allow-templates", "BELLCRY_ALLOW_TEMPLATES", "YES|NO", "yes",
     "Honour `template:` sections and `${NAME}` markers", &A::allow_templates, 30,
     yes_no<&S::allow_templates>},
    {"default_format", "default-format", "BELLCRY_DEFAULT_FORMAT", "FORMAT", std::nullopt,
     "`text`, `html` or `markdown` for requests without `format`", &A::default_format, 6,
     read_default_format},
    {"deny_services", "deny-services", "BELLCRY_DENY_SERVICES", "LIST",
     "windows,dbus,glib,gnome,macosx,syslog,file,blink1",
     "Services that can not be used (one scheme names the whole service)", &A::deny_services, 10,
     read_denied_services},
    {"allow_services", "allow-services", "BELLCRY_ALLOW_SERVICES", "LIST", std::nullopt,
     "When set, the only services that can be used (the deny list is ignored)", &A::allow_services,
     10, read_allowed_services},
    {"attach_size", "attach-size", "BELLCRY_ATTACH_SIZE", "MIB", "200",
     "Largest attachment in MiB; `0` turns attachments off", &A::attach_size, 31, read_attach_size},
    {"max_attachments", "max-attachments", "BELLCRY_MAX_ATTACHMENTS", "N", "6",
     "Attachments per request; `0` means no limit", &A::max_attachments, 32,
     whole<&S::max_attachments, 0, kMaxI64>},
    {"attach_allow_url", "attach-allow-url", "BELLCRY_ATTACH_ALLOW_URL", "PATTERNS", "*",
     "Attachment URLs that may be downloaded", &A::attach_allow_url, 11,
     url_rules<&S::attach_allow>},
    {"attach_reject_url", "attach-reject-url", "BELLCRY_ATTACH_REJECT_URL", "PATTERNS",
     "127.0.* localhost* internal", "Attachment URLs that are always refused (checked first)",
     &A::attach_reject_url, 11, url_rules<&S::attach_reject>},
    {"webhook_mapping_max_depth", "webhook-mapping-max-depth", "BELLCRY_WEBHOOK_MAPPING_MAX_DEPTH",
     "N", "5", "Deepest nested path a `?:a.b=dest` mapping rule may read",
     &A::webhook_mapping_max_depth, 33, read_mapping_depth},
    {"webhook_url", "webhook-url", "BELLCRY_WEBHOOK_URL", "URL", std::nullopt,
     "`http(s)://` URL that receives the result of every notification", &A::webhook_url, 26,
     secret_unless_blank<&S::webhook_url>, true},
    {"storage_dir", "storage-dir", "BELLCRY_STORAGE_DIR", "DIR", std::nullopt,
     "Persistent storage for services (tokens, sessions) [default: CONFIG_DIR/store]",
     &A::storage_dir, 13, read_storage_dir},
    {"storage_mode", "storage-mode", "BELLCRY_STORAGE_MODE", "MODE", "auto",
     "`auto` or `flush` write to the storage directory; `memory` keeps nothing", &A::storage_mode,
     12, one_of<&S::storage_mode, kStorageModes>},
    {"stateless_storage", "stateless-storage", "BELLCRY_STATELESS_STORAGE", "YES|NO", "no",
     "Stateless sends use persistent storage too", &A::stateless_storage, 17,
     yes_no<&S::stateless_storage>},
    {"log_level", "log-level", "LOG_LEVEL", "LEVEL", "INFO", "Default detail of returned logs",
     &A::log_level, 14, read_log_level},
    // Read by the command line, which sets up the log before the server starts.
    {"log_format", "log-format", "LOG_FORMAT", "FORMAT", "text",
     "Server log on stderr: `text`, or `json` for one JSON object per line", &A::log_format},
    {"http_redirects", "http-redirects", "BELLCRY_HTTP_REDIRECTS", "YES|NO", "yes",
     "`no` stops following HTTP redirects for URLs without `?redirect=`", &A::http_redirects, 17,
     yes_no<&S::http_redirects>},
    {"prune_enabled", "prune-enabled", "BELLCRY_PRUNE_ENABLED", "YES|NO", "yes",
     "`no` turns off the daily clean-up of old persistent storage and unused logins",
     &A::prune_enabled, 21, read_prune_enabled},
    {"prune_interval_seconds", "prune-interval-seconds", "BELLCRY_PRUNE_INTERVAL_SECONDS", "N",
     "86400", "Seconds between clean-ups (at least 2; the first runs at start-up)",
     &A::prune_interval_seconds, 22, read_prune_interval},
    {"prune_timeout_seconds", "prune-timeout-seconds", "BELLCRY_PRUNE_TIMEOUT_SECONDS", "N",
     "28800", "Longest a clean-up may run, in seconds (kept below the interval)",
     &A::prune_timeout_seconds, 23, read_prune_timeout},
    {"auth_prune_seconds", "auth-prune-seconds", "BELLCRY_AUTH_PRUNE_SECONDS", "N", "2592000",
     "Age in seconds after which a login without a configuration is removed",
     &A::auth_prune_seconds, 25, read_login_age},
    {"emojis", "emojis", "BELLCRY_INTERPRET_EMOJIS", "YES|NO", std::nullopt,
     "`yes` replaces `:shortcode:` emoji unless a URL says `?emojis=no` (also `-j`); `no` "
     "never does; unset lets each URL decide",
     &A::emojis, 17, read_emojis},
    {"stream_worker_count", "stream-worker-count", "BELLCRY_STREAM_WORKER_COUNT", "N", "4",
     "Live streams sending at the same time", &A::stream_worker_count, 15,
     whole<&S::stream_worker_count, 1, kMaxI64>},
    {"worker_count", "worker-count", "BELLCRY_WORKER_COUNT", "N", "4",
     "Workers: each takes 128 requests in progress at once, more get `503`", &A::worker_count, 18,
     read_worker_count},
    {"worker_timeout", "worker-timeout", "BELLCRY_WORKER_TIMEOUT", "SECONDS", "30",
     "Seconds a request head, and each piece of its body, may take to arrive", &A::worker_timeout,
     19, whole<&S::worker_timeout, 1, 86400>},
    {"stream_queue_size", "stream-queue-size", "BELLCRY_STREAM_QUEUE_SIZE", "N", "8",
     "Further live streams admitted; more get `503`", &A::stream_queue_size, 16,
     read_streams_admitted},
    {"auth_required", "auth-required", "BELLCRY_AUTH_REQUIRED", "YES|NO", "no",
     "Turn on Basic Auth", &A::auth_required, 7, yes_no<&S::auth_required>},
    // Read with the password.
    {"user", "user", "BELLCRY_USER", "NAME", std::nullopt, "Administrator user name (may be empty)",
     &A::user},
    {"password", "password", "BELLCRY_PASSWORD", "PASSWORD", std::nullopt,
     "Administrator password; enables the administrator login", &A::password, 8, read_admin_account,
     true},
    {"basic_auth_realm", "basic-auth-realm", "BELLCRY_BASIC_AUTH_REALM", "REALM", "Tidewing API",
     "Realm shown in login prompts", &A::basic_auth_realm, 9, read_realm},
};

// The two global options whose values ServeArgs carries: the command line owns their options;
// the resolution checks them at their steps.
constexpr SettingSpec kGlobalCopies[] = {
    {.field = "storage_uid_length",
     .env = "BELLCRY_STORAGE_UID_LENGTH",
     .step = 20,
     .read = read_storage_uid_length},
    {.field = "storage_prune_days",
     .env = "BELLCRY_STORAGE_PRUNE_DAYS",
     .step = 24,
     .read = read_storage_age},
};

// The position of a row ties it to its text and option in ServeCapture, and the loops below run up
// to kSettingCount, so the count must follow when a row is added or removed.
static_assert(std::size(kSettings) == kSettingCount);
// The storage mode is picked out by position. Inserting a row in front of it without adjusting the
// index would otherwise treat a different setting as the global option.
static_assert(kSettings[kStorageModeSetting].field == "storage_mode");
// A row has a default exactly when its field is a plain std::string. store_text depends on this:
// it dereferences default_text for such fields without a test.
static_assert(std::ranges::all_of(kSettings, [](const SettingSpec& setting) {
  return setting.default_text.has_value() == (setting.text.index() == 0);
}));

// Every row with a reader, by step.
const std::vector<const SettingSpec*>& resolution_order() {
  // Built once, on the first call. The pointers stay valid because both tables have static
  // storage.
  static const std::vector<const SettingSpec*> kOrder = [] {
    std::vector<const SettingSpec*> rows;
    for (std::span<const SettingSpec> table :
         {std::span<const SettingSpec>(kSettings), std::span<const SettingSpec>(kGlobalCopies)})
      for (const SettingSpec& setting : table)
        if (setting.read) rows.push_back(&setting);
    // Stability matters for rows with equal steps, which keep their table order: deny_services and
    // allow_services share step 10, and the second must overwrite the first.
    std::ranges::stable_sort(rows, {}, [](const SettingSpec* setting) { return setting->step; });
    return rows;
  }();
  return kOrder;
}

}  // namespace

std::span<const SettingSpec> setting_specs() { return kSettings; }

namespace {

std::string log_format_reason(const std::string& v) {
  return v == "text" || v == "json" ? std::string() : fmt::format("{} not in {{text,json}}", v);
}

}  // namespace

std::string setting_option_text(const SettingSpec& spec) {
  if (spec.default_text)
    return fmt::format("{}={} (Env:{})", spec.value_name, *spec.default_text, spec.env);
  return fmt::format("{} (Env:{})", spec.value_name, spec.env);
}

void serve_args_augment(CLI::App& serve, ServeCapture& capture) {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (i == kStorageModeSetting) continue;  // the global option, listed here by the help
    const SettingSpec& spec = kSettings[i];
    CLI::Option* opt =
        serve.add_option(fmt::format("--{}", spec.flag), capture.values[i], std::string(spec.help))
            ->type_name(std::string(spec.value_name))
            ->option_text(setting_option_text(spec))
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->group("Server settings");
    if (spec.field == "log_format") {
      opt->check(CLI::Validator([](std::string& v) { return log_format_reason(v); }, ""));
    }
    capture.options[i] = opt;
  }
}

namespace {

// The text that the command line gives a setting: its option, else its variable (a variable
// that is set but empty counts, with the empty text), else none.
std::optional<std::string> given_text(const ServeCapture& capture, const SettingEnv& env,
                                      std::size_t index, bool check_log_format) {
  const SettingSpec& setting = kSettings[index];
  if (capture.options[index] && capture.options[index]->count() != 0) return capture.values[index];
  auto from_env = env(setting.env);
  if (!from_env || !utf8::is_valid(*from_env)) return std::nullopt;
  if (check_log_format && setting.field == "log_format") {
    if (std::string reason = log_format_reason(*from_env); !reason.empty())
      throw CLI::ValidationError(fmt::format("--{}", setting.flag),
                                 fmt::format("{} (from {})", reason, setting.env));
  }
  return from_env;
}

void store_text(ServeArgs& args, const SettingSpec& setting, std::optional<std::string> text) {
  std::visit(
      overloaded{
          [&](std::optional<std::string> ServeArgs::*field) { args.*field = std::move(text); },
          [&](std::string ServeArgs::*field) {
            args.*field = text ? std::move(*text) : std::string(*setting.default_text);
          }},
      setting.text);
}

}  // namespace

ServeArgs serve_args_from_matches(const ServeCapture& capture, const SettingEnv& env,
                                  const std::string& storage_mode, bool check_log_format) {
  ServeArgs args;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    store_text(args, kSettings[i],
               i == kStorageModeSetting ? std::optional(storage_mode)
                                        : given_text(capture, env, i, check_log_format));
  }
  return args;
}

std::optional<std::string> healthcheck_login(const ServeArgs& args) {
  if (!parse_flag(args.auth_required, false) || !args.password || args.password->empty())
    return std::nullopt;
  const std::string user = args.user ? std::string(trim_text(*args.user)) : std::string();
  return user + ":" + *args.password;
}

std::expected<ServerState, std::string> resolve_settings(const ServeArgs& args) {
  ServerState state;
  for (const SettingSpec* setting : resolution_order()) {
    if (auto read = setting->read(*setting, args, state); !read)
      return std::unexpected(std::move(read.error()));
  }
  return state;
}

std::string optional_text(const std::optional<std::string>& v, bool secret) {
  if (!v) return "None";
  return secret ? "Some(\"***\")" : fmt::format("Some({})", debug_quote(*v));
}

}  // namespace tidewing::app::serve

namespace tidewing::app {

std::ostream& operator<<(std::ostream& os, const ServeArgs& args) {
  os << "ServeArgs { ";
  for (const serve::SettingSpec& setting : serve::setting_specs()) {
    os << setting.field << ": ";
    std::visit(
        overloaded{[&](std::optional<std::string> ServeArgs::*field) {
                     os << serve::optional_text(args.*field, setting.secret);
                   },
                   [&](std::string ServeArgs::*field) {
                     os << (setting.secret ? std::string("\"***\"") : debug_quote(args.*field));
                   }},
        setting.text);
    os << ", ";
  }
  os << "storage_prune_days: " << args.storage_prune_days
     << ", storage_uid_length: " << args.storage_uid_length << " }";
  return os;
}

}  // namespace tidewing::app
