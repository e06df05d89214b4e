#include "serve/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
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

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax64 / a) return kMax64;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax64 - a ? kMax64 : a + b;
}

}  // namespace

const std::vector<SettingSpec>& setting_specs() {
  using S = SettingSpec;
  static const std::vector<SettingSpec> kSpecs{
      S{"config_dir", "config-dir", "BELLCRY_CONFIG_DIR", "DIR", "tidewing-config",
        "Where stored configurations are kept (relative to the working directory)"},
      S{"stateful_mode", "stateful-mode", "BELLCRY_STATEFUL_MODE", "MODE", "hash",
        "`hash`, `simple` or `disabled`: layout of stored configurations"},
      S{"secret_key", "secret-key", "SECRET_KEY", "KEY", std::nullopt,
        "Salt of `hash` file names [default: built-in]", true},
      S{"stateless_mode", "stateless-mode", "BELLCRY_STATELESS_MODE", "YES|NO", "yes",
        "`no` refuses stateless `POST /notify`"},
      S{"stateless_urls", "stateless-urls", "BELLCRY_STATELESS_URLS", "URLS", std::nullopt,
        "URLs used by `POST /notify` when the request gives none", true},
      S{"config_lock", "config-lock", "BELLCRY_CONFIG_LOCK", "YES|NO", "no",
        "Hide configuration content and management from everyone but the administrator"},
      S{"admin", "admin", "BELLCRY_ADMIN", "YES|NO", "yes",
        "Offer the `GET /cfg` key list (`simple` mode only)"},
      S{"config_max_length", "config-max-length", "BELLCRY_CONFIG_MAX_LENGTH", "KIB", "512",
        "Largest `config` accepted by `/add`, in KiB"},
      S{"upload_max_memory_size", "upload-max-memory-size", "BELLCRY_UPLOAD_MAX_MEMORY_SIZE", "MIB",
        "3", "Upper bound of `--config-max-length`, in MiB"},
      S{"recursion_max", "recursion-max", "BELLCRY_RECURSION_MAX", "N", "1",
        "`include` levels followed, and the highest `X-Bellcry-Recursion-Count` accepted"},
      S{"allow_templates", "allow-templates", "BELLCRY_ALLOW_TEMPLATES", "YES|NO", "yes",
        "Honour `template:` sections and `${NAME}` markers"},
      S{"default_format", "default-format", "BELLCRY_DEFAULT_FORMAT", "FORMAT", std::nullopt,
        "`text`, `html` or `markdown` for requests without `format`"},
      S{"deny_services", "deny-services", "BELLCRY_DENY_SERVICES", "LIST",
        "windows,dbus,glib,gnome,macosx,syslog,file,blink1",
        "Services that can not be used (one scheme names the whole service)"},
      S{"allow_services", "allow-services", "BELLCRY_ALLOW_SERVICES", "LIST", std::nullopt,
        "When set, the only services that can be used (the deny list is ignored)"},
      S{"attach_size", "attach-size", "BELLCRY_ATTACH_SIZE", "MIB", "200",
        "Largest attachment in MiB; `0` turns attachments off"},
      S{"max_attachments", "max-attachments", "BELLCRY_MAX_ATTACHMENTS", "N", "6",
        "Attachments per request; `0` means no limit"},
      S{"attach_allow_url", "attach-allow-url", "BELLCRY_ATTACH_ALLOW_URL", "PATTERNS", "*",
        "Attachment URLs that may be downloaded"},
      S{"attach_reject_url", "attach-reject-url", "BELLCRY_ATTACH_REJECT_URL", "PATTERNS",
        "127.0.* localhost* internal", "Attachment URLs that are always refused (checked first)"},
      S{"webhook_mapping_max_depth", "webhook-mapping-max-depth",
        "BELLCRY_WEBHOOK_MAPPING_MAX_DEPTH", "N", "5",
        "Deepest nested path a `?:a.b=dest` mapping rule may read"},
      S{"webhook_url", "webhook-url", "BELLCRY_WEBHOOK_URL", "URL", std::nullopt,
        "`http(s)://` URL that receives the result of every notification", true},
      S{"storage_dir", "storage-dir", "BELLCRY_STORAGE_DIR", "DIR", std::nullopt,
        "Persistent storage for services (tokens, sessions) [default: CONFIG_DIR/store]"},
      S{"storage_mode", "storage-mode", "BELLCRY_STORAGE_MODE", "MODE", "auto",
        "`auto` or `flush` write to the storage directory; `memory` keeps nothing"},
      S{"stateless_storage", "stateless-storage", "BELLCRY_STATELESS_STORAGE", "YES|NO", "no",
        "Stateless sends use persistent storage too"},
      S{"log_level", "log-level", "LOG_LEVEL", "LEVEL", "INFO", "Default detail of returned logs"},
      S{"log_format", "log-format", "LOG_FORMAT", "FORMAT", "text",
        "Server log on stderr: `text`, or `json` for one JSON object per line"},
      S{"http_redirects", "http-redirects", "BELLCRY_HTTP_REDIRECTS", "YES|NO", "yes",
        "`no` stops following HTTP redirects for URLs without `?redirect=`"},
      S{"prune_enabled", "prune-enabled", "BELLCRY_PRUNE_ENABLED", "YES|NO", "yes",
        "`no` turns off the daily clean-up of old persistent storage and unused logins"},
      S{"prune_interval_seconds", "prune-interval-seconds", "BELLCRY_PRUNE_INTERVAL_SECONDS", "N",
        "86400", "Seconds between clean-ups (at least 2; the first runs at start-up)"},
      S{"prune_timeout_seconds", "prune-timeout-seconds", "BELLCRY_PRUNE_TIMEOUT_SECONDS", "N",
        "28800", "Longest a clean-up may run, in seconds (kept below the interval)"},
      S{"auth_prune_seconds", "auth-prune-seconds", "BELLCRY_AUTH_PRUNE_SECONDS", "N", "2592000",
        "Age in seconds after which a login without a configuration is removed"},
      S{"emojis", "emojis", "BELLCRY_INTERPRET_EMOJIS", "YES|NO", std::nullopt,
        "`yes` replaces `:shortcode:` emoji unless a URL says `?emojis=no` (also `-j`); `no` "
        "never does; unset lets each URL decide"},
      S{"stream_worker_count", "stream-worker-count", "BELLCRY_STREAM_WORKER_COUNT", "N", "4",
        "Live streams sending at the same time"},
      S{"worker_count", "worker-count", "BELLCRY_WORKER_COUNT", "N", "4",
        "Workers: each takes 128 requests in progress at once, more get `503`"},
      S{"worker_timeout", "worker-timeout", "BELLCRY_WORKER_TIMEOUT", "SECONDS", "30",
        "Seconds a request head, and each piece of its body, may take to arrive"},
      S{"stream_queue_size", "stream-queue-size", "BELLCRY_STREAM_QUEUE_SIZE", "N", "8",
        "Further live streams admitted; more get `503`"},
      S{"auth_required", "auth-required", "BELLCRY_AUTH_REQUIRED", "YES|NO", "no",
        "Turn on Basic Auth"},
      S{"user", "user", "BELLCRY_USER", "NAME", std::nullopt,
        "Administrator user name (may be empty)"},
      S{"password", "password", "BELLCRY_PASSWORD", "PASSWORD", std::nullopt,
        "Administrator password; enables the administrator login", true},
      S{"basic_auth_realm", "basic-auth-realm", "BELLCRY_BASIC_AUTH_REALM", "REALM", "Tidewing API",
        "Realm shown in login prompts"},
  };
  return kSpecs;
}

// The ServeArgs field of each setting, in table order.
struct FieldRef {
  std::string ServeArgs::*text = nullptr;
  std::optional<std::string> ServeArgs::*optional = nullptr;
};

const std::vector<FieldRef>& field_refs() {
  using A = ServeArgs;
  static const std::vector<FieldRef> kRefs{
      {&A::config_dir},
      {&A::stateful_mode},
      {nullptr, &A::secret_key},
      {&A::stateless_mode},
      {nullptr, &A::stateless_urls},
      {&A::config_lock},
      {&A::admin},
      {&A::config_max_length},
      {&A::upload_max_memory_size},
      {&A::recursion_max},
      {&A::allow_templates},
      {nullptr, &A::default_format},
      {&A::deny_services},
      {nullptr, &A::allow_services},
      {&A::attach_size},
      {&A::max_attachments},
      {&A::attach_allow_url},
      {&A::attach_reject_url},
      {&A::webhook_mapping_max_depth},
      {nullptr, &A::webhook_url},
      {nullptr, &A::storage_dir},
      {&A::storage_mode},
      {&A::stateless_storage},
      {&A::log_level},
      {&A::log_format},
      {&A::http_redirects},
      {&A::prune_enabled},
      {&A::prune_interval_seconds},
      {&A::prune_timeout_seconds},
      {&A::auth_prune_seconds},
      {nullptr, &A::emojis},
      {&A::stream_worker_count},
      {&A::worker_count},
      {&A::worker_timeout},
      {&A::stream_queue_size},
      {&A::auth_required},
      {nullptr, &A::user},
      {nullptr, &A::password},
      {&A::basic_auth_realm},
  };
  return kRefs;
}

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
  const auto& specs = setting_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i == kStorageModeSetting) continue;  // the global option, listed here by the help
    const SettingSpec& spec = specs[i];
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

ServeArgs serve_args_from_matches(const ServeCapture& capture, const SettingEnv& env,
                                  const std::string& storage_mode, bool check_log_format) {
  ServeArgs args;
  const auto& specs = setting_specs();
  const auto& refs = field_refs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    std::optional<std::string> value;
    if (i == kStorageModeSetting) {
      value = storage_mode;
    } else if (capture.options[i] && capture.options[i]->count() != 0) {
      value = capture.values[i];
    } else if (auto from_env = env(specs[i].env); from_env && utf8::is_valid(*from_env)) {
      if (check_log_format && specs[i].field == "log_format") {
        if (std::string reason = log_format_reason(*from_env); !reason.empty())
          throw CLI::ValidationError(fmt::format("--{}", specs[i].flag),
                                     fmt::format("{} (from {})", reason, specs[i].env));
      }
      value = std::move(from_env);
    }
    if (refs[i].optional) {
      args.*(refs[i].optional) = std::move(value);
    } else if (value) {
      args.*(refs[i].text) = std::move(*value);
    } else {
      args.*(refs[i].text) = std::string(*specs[i].default_text);
    }
  }
  return args;
}

std::optional<std::string> healthcheck_login(const ServeArgs& args) {
  if (!parse_flag(args.auth_required, false) || !args.password || args.password->empty())
    return std::nullopt;
  const std::string user = args.user ? std::string(trim_text(*args.user)) : std::string();
  return user + ":" + *args.password;
}

std::expected<std::int64_t, std::string> parse_bounded_int(std::string_view name,
                                                           std::string_view text, std::int64_t min,
                                                           std::int64_t max) {
  const std::string_view t = trim_text(text);
  const auto not_whole = [&] {
    return std::unexpected(fmt::format("{} must be a whole number", name));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return not_whole();
  std::uint64_t mag = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return not_whole();
    const unsigned d = static_cast<unsigned>(t[i] - '0');
    if (mag > (kMax64 - d) / 10) return not_whole();
    mag = mag * 10 + d;
  }
  const std::uint64_t limit = negative ? magnitude(kMinI64) : static_cast<std::uint64_t>(kMaxI64);
  if (mag > limit) return not_whole();
  const std::int64_t value = negative ? (mag == limit ? kMinI64 : -static_cast<std::int64_t>(mag))
                                      : static_cast<std::int64_t>(mag);
  if (value < min || value > max)
    return std::unexpected(fmt::format("{} must be between {} and {}", name, min, max));
  return value;
}

bool parse_flag(std::string_view text, bool fallback) {
  const std::string t = unicode_lower(trim_text(text));
  if (t.empty()) return fallback;
  const char c = t[0];
  return c == '+' || c == '1' || c == 'a' || c == 'e' || c == 'y' || c == 't';
}

bool parse_flag(const std::optional<std::string>& text, bool fallback) {
  return text ? parse_flag(*text, fallback) : fallback;
}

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
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string item = utf8::to_ascii_lower(trim_text(text.substr(start, end - start)));
    start = end + 1;
    std::size_t run = 0;
    while (run < item.size() &&
           ((item[run] >= 'a' && item[run] <= 'z') || (item[run] >= '0' && item[run] <= '9')))
      ++run;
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
  if (!t.empty() && !value && text_to_bool(t, false))
    return std::unexpected(fmt::format("{} must be yes or no", name));
  return value;
}

std::expected<bool, std::string> read_flag(std::string_view name,
                                           const std::optional<std::string>& text, bool fallback) {
  if (!text) return fallback;
  return read_flag(name, *text, fallback);
}

std::uint64_t whole_or_default(std::string_view name, const std::string& text, std::uint64_t min,
                               std::uint64_t fallback) {
  const std::string_view t = trim_text(text);
  std::size_t i = (!t.empty() && t[0] == '+') ? 1 : 0;
  bool ok = i < t.size();
  std::uint64_t value = 0;
  for (; ok && i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') {
      ok = false;
      break;
    }
    const unsigned d = static_cast<unsigned>(t[i] - '0');
    if (value > (kMax64 - d) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + d;
  }
  if (ok && value >= min) return value;
  log::warn(kLog, "{}={} must be a whole number of at least {}; using {}", name, debug_quote(text),
            min, fallback);
  return fallback;
}

bool blank(const std::optional<std::string>& text) { return !text || trim_text(*text).empty(); }

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::expected<ServerState, std::string> resolve_settings(const ServeArgs& a) {
  ServerState s;
#define TRY_ASSIGN(lhs, expr)                                       \
  do {                                                              \
    auto tried_ = (expr);                                           \
    if (!tried_) return std::unexpected(std::move(tried_.error())); \
    lhs = *tried_;                                                  \
  } while (false)

  // 1-3: where configurations live, their layout and the salt of their names.
  s.config_dir = a.config_dir.empty() ? "tidewing-config" : a.config_dir;
  const std::string mode = unicode_lower(trim_text(a.stateful_mode));
  if (mode == "hash") {
    s.stateful_mode = StatefulMode::Hash;
  } else if (mode == "simple") {
    s.stateful_mode = StatefulMode::Simple;
  } else if (mode == "disabled") {
    s.stateful_mode = StatefulMode::Disabled;
  } else {
    return std::unexpected("BELLCRY_STATEFUL_MODE must be one of: hash, simple, disabled");
  }
  s.secret_key = a.secret_key ? Secret(*a.secret_key) : Secret(std::string(kDefaultSecretKey));

  // 4-5: the configuration size cap.
  std::int64_t upload = 0, length = 0;
  TRY_ASSIGN(upload, parse_bounded_int("BELLCRY_UPLOAD_MAX_MEMORY_SIZE", a.upload_max_memory_size,
                                       kMinI64, kMaxI64));
  TRY_ASSIGN(length,
             parse_bounded_int("BELLCRY_CONFIG_MAX_LENGTH", a.config_max_length, kMinI64, kMaxI64));
  s.config_cap_bytes =
      std::min(saturating_mul(magnitude(upload), 1048576), saturating_mul(magnitude(length), 1024));

  // 6: the default body format.
  if (a.default_format) {
    const BodyFormat f = format_from_name(*a.default_format);
    if (f != BodyFormat::Unset) s.default_format = f;
  }

  // 7-10: authentication, the administrator and the realm.
  TRY_ASSIGN(s.auth_required, read_flag("BELLCRY_AUTH_REQUIRED", a.auth_required, false));
  const std::string user = a.user ? std::string(trim_text(*a.user)) : std::string();
  if (a.password && !a.password->empty()) {
    if (user.find(':') != std::string::npos)
      return std::unexpected("BELLCRY_USER cannot contain ':'");
    if (s.auth_required) {
      s.admin_account = AdminAccount{user, Secret(*a.password)};
    } else {
      log::warn(kLog,
                "BELLCRY_PASSWORD was set without BELLCRY_AUTH_REQUIRED; authentication is off.");
    }
  } else if (s.auth_required && !user.empty()) {
    log::warn(kLog,
              "BELLCRY_USER was set without BELLCRY_PASSWORD; the administration account is "
              "disabled.");
  }
  if (has_control(a.basic_auth_realm))
    return std::unexpected("BELLCRY_BASIC_AUTH_REALM cannot contain control characters");
  s.realm = a.basic_auth_realm;

  // 11: the denied service kinds.
  if (!blank(a.allow_services)) {
    const std::set<std::string> allowed = details_list(*a.allow_services);
    for (const ServiceDetails* record : SERVICE_DETAILS_TABLE)
      if (!allowed.contains(std::string(record->id)))
        s.denied_services.insert(std::string(record->id));
  } else {
    s.denied_services = details_list(a.deny_services);
  }

  // 12: attachment URL rules.
  s.attach_allow = split_url_rules(a.attach_allow_url);
  s.attach_reject = split_url_rules(a.attach_reject_url);

  // 13-14: persistent storage of the services.
  const std::string store = unicode_lower(trim_text(a.storage_mode));
  if (store == "auto") {
    s.storage_mode = StoreMode::Auto;
  } else if (store == "flush") {
    s.storage_mode = StoreMode::Flush;
  } else if (store == "memory") {
    s.storage_mode = StoreMode::Memory;
  } else {
    return std::unexpected("BELLCRY_STORAGE_MODE must be one of: auto, flush, memory");
  }
  if (s.storage_mode != StoreMode::Memory) {
    s.storage_dir = !blank(a.storage_dir)
                        ? *a.storage_dir
                        : (std::filesystem::path(s.config_dir) / "store").string();
  }

  // 15-17: returned logs and live streams.
  s.log_level = parse_log_level(a.log_level).value_or(20);
  std::int64_t v = 0;
  TRY_ASSIGN(v,
             parse_bounded_int("BELLCRY_STREAM_WORKER_COUNT", a.stream_worker_count, 1, kMaxI64));
  s.stream_worker_count = static_cast<std::uint64_t>(v);
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_STREAM_QUEUE_SIZE", a.stream_queue_size, 0, kMaxI64));
  s.streams_admitted = saturating_add(s.stream_worker_count, static_cast<std::uint64_t>(v));

  // 18: storage of stateless sends, redirects, emoji.
  TRY_ASSIGN(s.stateless_storage,
             read_flag("BELLCRY_STATELESS_STORAGE", a.stateless_storage, false));
  TRY_ASSIGN(s.http_redirects, read_flag("BELLCRY_HTTP_REDIRECTS", a.http_redirects, true));
  if (a.emojis) {
    bool emojis = false;
    TRY_ASSIGN(emojis, read_flag("BELLCRY_INTERPRET_EMOJIS", a.emojis, false));
    s.emojis = emojis ? EmojiChoice::Always : EmojiChoice::Never;
  }

  // 19-21: workers, time-out, storage ids.
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_WORKER_COUNT", a.worker_count, 1, 1048576));
  s.worker_count = static_cast<std::uint64_t>(v);
  s.requests_in_progress = s.worker_count * 128;
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_WORKER_TIMEOUT", a.worker_timeout, 1, 86400));
  s.worker_timeout = std::chrono::seconds(v);
  if (a.storage_uid_length < 2 || a.storage_uid_length > 64)
    return std::unexpected("BELLCRY_STORAGE_UID_LENGTH must be between 2 and 64");
  s.storage_uid_length = a.storage_uid_length;

  // 22: the clean-up.
  bool prune = true;
  TRY_ASSIGN(prune, read_flag("BELLCRY_PRUNE_ENABLED", a.prune_enabled, true));
  if (prune) {
    PruneSettings p;
    const std::uint64_t interval =
        whole_or_default("BELLCRY_PRUNE_INTERVAL_SECONDS", a.prune_interval_seconds, 2, 86400);
    const std::uint64_t timeout =
        whole_or_default("BELLCRY_PRUNE_TIMEOUT_SECONDS", a.prune_timeout_seconds, 1, 28800);
    // Durations in seconds stay within what std::chrono::seconds holds.
    const std::uint64_t cap = static_cast<std::uint64_t>(kMaxI64);
    p.interval = std::chrono::seconds(static_cast<std::int64_t>(std::min(interval, cap)));
    p.timeout =
        std::chrono::seconds(static_cast<std::int64_t>(std::min({timeout, interval - 1, cap})));
    if (a.storage_prune_days < 0)
      return std::unexpected("BELLCRY_STORAGE_PRUNE_DAYS must not be negative");
    p.storage_age_seconds = saturating_mul(static_cast<std::uint64_t>(a.storage_prune_days), 86400);
    TRY_ASSIGN(v,
               parse_bounded_int("BELLCRY_AUTH_PRUNE_SECONDS", a.auth_prune_seconds, 0, kMaxI64));
    p.login_age_seconds = static_cast<std::uint64_t>(v);
    s.prune = p;
  }

  // 23-25: the result webhook and stateless sends.
  if (!blank(a.webhook_url)) s.webhook_url = Secret(*a.webhook_url);
  TRY_ASSIGN(s.stateless_mode, read_flag("BELLCRY_STATELESS_MODE", a.stateless_mode, true));
  if (!blank(a.stateless_urls)) s.stateless_urls = Secret(*a.stateless_urls);

  // 26-30: includes, locks, templates, attachments, mapping depth.
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_RECURSION_MAX", a.recursion_max, 0, 4294967295LL));
  s.recursion_max = static_cast<std::uint32_t>(v);
  TRY_ASSIGN(s.config_lock, read_flag("BELLCRY_CONFIG_LOCK", a.config_lock, false));
  TRY_ASSIGN(s.admin, read_flag("BELLCRY_ADMIN", a.admin, true));
  TRY_ASSIGN(s.allow_templates, read_flag("BELLCRY_ALLOW_TEMPLATES", a.allow_templates, true));
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_ATTACH_SIZE", a.attach_size, kMinI64, kMaxI64));
  s.attach_size_bytes = v <= 0 ? 0 : saturating_mul(static_cast<std::uint64_t>(v), 1048576);
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_MAX_ATTACHMENTS", a.max_attachments, 0, kMaxI64));
  s.max_attachments = static_cast<std::uint64_t>(v);
  TRY_ASSIGN(v, parse_bounded_int("BELLCRY_WEBHOOK_MAPPING_MAX_DEPTH", a.webhook_mapping_max_depth,
                                  kMinI64, kMaxI64));
  s.mapping_depth = magnitude(v);
#undef TRY_ASSIGN
  return s;
}

std::string optional_text(const std::optional<std::string>& v, bool secret) {
  if (!v) return "None";
  return secret ? "Some(\"***\")" : fmt::format("Some({})", debug_quote(*v));
}

std::ostream& operator<<(std::ostream& os, const ServerState& s) {
  auto secret = [](const auto& v) { return v ? "Some(\"***\")" : "None"; };
  os << fmt::format(
      "ServerState {{ config_dir: {}, stateful_mode: {}, secret_key: \"***\", config_cap_bytes: "
      "{}, auth_required: {}, admin_account: {}, realm: {}, denied_services: [{}], "
      "storage_dir: {}, log_level: {}, streams_admitted: {}, requests_in_progress: {}, "
      "worker_timeout: {}, storage_uid_length: {}, prune: {}, webhook_url: {}, "
      "stateless_mode: {}, stateless_urls: {}, recursion_max: {}, config_lock: {}, admin: {}, "
      "allow_templates: {}, attach_size_bytes: {}, max_attachments: {}, mapping_depth: {} }}",
      debug_quote(s.config_dir), static_cast<int>(s.stateful_mode), s.config_cap_bytes,
      s.auth_required,
      s.admin_account ? fmt::format("Some({{ user: {}, password: \"***\" }})",
                                    debug_quote(s.admin_account->user))
                      : std::string("None"),
      debug_quote(s.realm), fmt::join(s.denied_services, ", "),
      s.storage_dir ? debug_quote(*s.storage_dir) : std::string("None"), s.log_level,
      s.streams_admitted, s.requests_in_progress, s.worker_timeout.count(), s.storage_uid_length,
      s.prune ? fmt::format("Some({{ interval: {}, timeout: {} }})", s.prune->interval.count(),
                            s.prune->timeout.count())
              : std::string("None"),
      secret(s.webhook_url), s.stateless_mode, secret(s.stateless_urls), s.recursion_max,
      s.config_lock, s.admin, s.allow_templates, s.attach_size_bytes, s.max_attachments,
      s.mapping_depth);
  return os;
}

}  // namespace tidewing::app::serve

namespace tidewing::app {

std::ostream& operator<<(std::ostream& os, const ServeArgs& args) {
  const auto& specs = serve::setting_specs();
  const auto& refs = serve::field_refs();
  os << "ServeArgs { ";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    os << specs[i].field << ": ";
    if (refs[i].optional) {
      os << serve::optional_text(args.*(refs[i].optional), specs[i].secret);
    } else {
      os << (specs[i].secret ? std::string("\"***\"") : debug_quote(args.*(refs[i].text)));
    }
    os << ", ";
  }
  os << "storage_prune_days: " << args.storage_prune_days
     << ", storage_uid_length: " << args.storage_uid_length << " }";
  return os;
}

}  // namespace tidewing::app
