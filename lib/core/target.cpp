/*
 * Turns service URLs and deferred configuration entries into ready Target objects. A raw URL is
 * routed by its schema, or offered to the services' native-URL rewriters, and then parsed; a
 * configuration entry starts from a parsed URL whose templates are filled in first. Both routes
 * check the time zone, construct the service and meet in build_target, which copies the general
 * options and creates the shared TargetState. That state keeps the identity from which the storage
 * id is later derived, and guards its store and its cached id with separate mutexes.
 */
#include "core/target.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"

namespace tidewing {

namespace {

// What the URL parser leaves unencoded in a path.
constexpr std::string_view kPathSafe = "/:@!$&'()*+=";

// In URL syntax a bare '#' opens a fragment, so one directly after a '/' is encoded to stay in the
// path: "/#room" becomes "/%23room". The scan resumes behind that '#', so "/##" gives "/%23#".
std::string escape_hash_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '#') {
      out += "/%23";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Static records live for the process; a run-time record is kept alive by its registration.
std::shared_ptr<const ServiceDetails> record_handle(const ServiceDetails& record,
                                                    const CustomServices& custom) {
  for (const auto& entry : custom)
    if (entry.details.get() == &record) return entry.details;
  // The aliasing constructor with an empty owner gives a non-null handle that owns nothing and
  // deletes nothing, so the record must outlive it.
  return std::shared_ptr<const ServiceDetails>(std::shared_ptr<const void>(), &record);
}

Duration seconds_duration(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::optional<Duration> io_timeout(const std::optional<double>& seconds) {
  // The negated comparison also catches NaN, which compares false with everything; zero and
  // negative values likewise mean that no timeout was asked for.
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  // The cap is applied while the value is still a double, before the conversion to Duration, whose
  // range a huge or infinite request might exceed.
  const double capped = std::min(*seconds, std::chrono::duration<double>(kMaxIoTimeout).count());
  return seconds_duration(capped);
}

// A URL without a zone is a success holding an empty optional; only a name that zone_from_name
// does not know is an error.
Result<std::optional<Zone>> target_zone(const ServiceDetails& record, const ParsedUrl& url) {
  if (!url.tz) return std::optional<Zone>();
  if (auto zone = zone_from_name(*url.tz)) return std::optional<Zone>(*zone);
  return std::unexpected(NotifyError::config(
      record.name, fmt::format("An invalid notification timezone ({}) was specified.", *url.tz)));
}

Result<std::unique_ptr<NotifyService>> make_service(const ServiceDetails& record,
                                                    const CustomNotifyHandle& custom,
                                                    const ParsedUrl& url) {
  // A run-time handler takes precedence over the record's own constructor.
  if (custom) return std::make_unique<CustomService>(url, custom);
  if (!record.constructor)
    return std::unexpected(
        NotifyError::config(record.name, "this service kind cannot be built from a URL"));
  return record.constructor(url);
}

const Regex& host_port_pattern() {
  // The host is a bracketed address or a run without colons, so "[::1]:8080" splits into "[::1]"
  // and "8080" while a bare "::1" does not match. The port group takes any text without a colon,
  // even none, so the caller must check it.
  static const Regex pattern =
      Regex::fixed(R"(^(?P<host>(?:\[[0-9a-fA-F:]+\]|[^:]+)):(?P<port>[^:]*)$)");
  return pattern;
}

}  // namespace

StoreHandle TargetState::store_or_open(const std::function<StoreHandle()>& open) {
  std::lock_guard lock(mutex_);
  // `open` runs under mutex_, so concurrent callers wait and share one store. It must not call
  // store() or store_or_open() on the same state, which would deadlock. A handle that tests false
  // is not remembered: the next call opens again.
  if (!store_) store_ = open();
  return store_;
}

StoreHandle TargetState::store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

std::string TargetState::storage_id(std::string_view prefix, std::size_t length,
                                    const std::function<std::string()>& make) const {
  std::lock_guard lock(id_mutex_);
  // Only the latest prefix and length are cached, and an empty id counts as not cached. The key is
  // updated after make() returns, so an exception leaves the old key beside its old id.
  if (id_.empty() || id_prefix_ != prefix || id_length_ != length) {
    id_ = make();
    id_prefix_ = prefix;
    id_length_ = length;
  }
  return id_;
}

std::string url_identity(const ParsedUrl& url) {
  const auto part = [](std::string& out, const std::optional<std::string>& value) {
    if (value)
      out += percent_decode(*value);
    else
      out += '\0';
  };
  std::string out = utf8::to_ascii_lower(url.schema);
  part(out, url.password);
  part(out, url.user);
  out += percent_decode(url.host);
  if (url.port)
    out += std::to_string(*url.port);
  else
    out += '\0';
  std::string path = percent_decode(url.fullpath && !url.fullpath->empty() ? *url.fullpath : "/");
  // Outer slashes are dropped and inner ones kept: in "//a/b//" first is 2 and the last other
  // character is at 4, so 3 characters, "a/b", remain. A path of slashes alone becomes empty.
  const auto first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string()
                                    : path.substr(first, path.find_last_not_of('/') - first + 1);
  out += path;
  out += url.secure ? 's' : 'i';
  return out;
}

Target build_target(std::shared_ptr<const ServiceDetails> record,
                    std::unique_ptr<NotifyService> service, const ParsedUrl& url) {
  Target target;
  std::optional<std::string> identity;
  ServiceIdentity named = service->identity_parts();
  switch (named.kind) {
    case ServiceIdentity::Kind::Parts: {
      std::string joined;
      for (const auto& piece : named.parts) joined += piece;
      identity = std::move(joined);
      break;
    }
    // The identity stays unset, and target_storage_id then gives no id for this target.
    case ServiceIdentity::Kind::None:
      break;
    case ServiceIdentity::Kind::FromUrl:
      identity = url_identity(url);
      break;
  }
  const auto store = query_value(url, "store");
  target.state =
      std::make_shared<TargetState>(std::move(identity), store ? text_to_bool(*store, true) : true);
  target.schema = url.schema;
  // Capped before narrowing to eight bits, where 300 would otherwise wrap to 44 instead of
  // becoming 10.
  target.retry = static_cast<std::uint8_t>(std::min<std::uint32_t>(url.retry.value_or(0), 10));
  const double wait = url.wait.value_or(0.5);
  // std::clamp does not replace NaN, so that is tested apart and gets the default. A wait of -3
  // becomes 0 and 60 becomes 20 seconds.
  target.wait = seconds_duration(std::isnan(wait) ? 0.5 : std::clamp(wait, 0.0, 20.0));
  target.read_timeout = io_timeout(url.rto);
  target.connect_timeout = io_timeout(url.cto);
  target.verify = url.verify;
  target.redirect = url.redirect;
  // Kept apart because `redirect` alone cannot tell a value written in the URL from the default.
  target.redirect_given = query_value(url, "redirect").has_value();
  target.format = url.format;
  target.overflow = url.overflow.value_or(OverflowMode::Upstream);
  if (const auto emojis = query_value(url, "emojis")) target.emojis = text_to_bool(*emojis, false);
  target.details = std::move(record);
  target.service = std::move(service);
  const std::vector<std::string> tags = query_list(url, "tag");
  target_with_tags(target, tags);
  return target;
}

Result<Target> target_from_url(const ServiceDetails& record, std::string_view text,
                               const CustomServices& custom) {
  auto url = parse_url(text, ParseOptions{.lowercase_keys = true});
  if (!url) {
    // The error shows just the record's first scheme and "://...", since the text itself may hold
    // credentials.
    const std::string_view schema = record.schemes.empty() ? std::string_view() : record.schemes[0];
    return std::unexpected(NotifyError::invalid_url(fmt::format("{}://...", schema)));
  }
  auto zone = target_zone(record, *url);
  if (!zone) return std::unexpected(std::move(zone.error()));
  auto service = make_service(record, custom_entry_for(custom, record), *url);
  if (!service) return std::unexpected(std::move(service.error()));
  Target target = build_target(record_handle(record, custom), std::move(*service), *url);
  // build_target does not set the zone, so its callers here assign it afterwards.
  target.time_zone = *zone;
  return target;
}

Result<Target> parse_service_url(std::string_view raw, const CustomServices& custom) {
  const std::string text = escape_hash_paths(raw);
  const auto schema = url_schema(text);
  if (!schema) return std::unexpected(NotifyError::invalid_url(redact_url(text)));
  // A known schema settles the matter: if this record fails to build a target, its error is
  // returned and no native rewriter is tried.
  if (const ServiceDetails* record = service_by_schema(custom, *schema))
    return target_from_url(*record, text, custom);

  // An empty result means that the owner does not recognise the URL; any other result, even an
  // error, ends the search. The rewritten URL may carry another service's schema, so the record is
  // looked up again, with the owner as the fallback.
  const auto offer = [&](const ServiceDetails& owner) -> std::optional<Result<Target>> {
    if (!owner.native_url) return std::nullopt;
    const auto rewritten = owner.native_url(text);
    if (!rewritten) return std::nullopt;
    const std::string native = escape_hash_paths(*rewritten);
    const ServiceDetails* record = nullptr;
    if (const auto native_schema = url_schema(native))
      record = service_by_schema(custom, *native_schema);
    return target_from_url(record ? *record : owner, native, custom);
  };
  // The first rewriter to accept wins, so table order matters and static records come before
  // run-time ones.
  for (const ServiceDetails* record : SERVICE_DETAILS_TABLE)
    if (auto found = offer(*record)) return std::move(*found);
  for (const auto& entry : custom)
    if (entry.details)
      if (auto found = offer(*entry.details)) return std::move(*found);
  return std::unexpected(NotifyError::unsupported_scheme(*schema));
}

Result<Target> target_from_url_text(std::string_view text) {
  static const CustomServices none;
  return parse_service_url(text, none);
}

std::string match_config_pattern(const ConfigEntry& entry) {
  return entry.display ? entry.display(entry.url.url_text) : entry.url.url_text;
}

Result<Target> target_from_config_entry(const ConfigEntry& entry, const TemplateVars& vars,
                                        const Env& env, std::string* filled_url) {
  const ServiceDetails& record = *entry.details;
  std::expected<TemplateVars, TemplateLookupError> values =
      entry.resolve ? entry.resolve(vars, env)
                    : [&]() -> std::expected<TemplateVars, TemplateLookupError> {
    TemplateVars found;
    // The first name without a value ends the lookup, so the URL is never filled from a partial
    // set.
    for (const auto& name : entry.template_names) {
      auto value = template_env_value(vars, name, env);
      if (!value) return std::unexpected(std::move(value.error()));
      found.emplace(name, std::move(*value));
    }
    return found;
  }();
  if (!values) {
    const auto& error = values.error();
    if (error.missing)
      return std::unexpected(NotifyError::config(
          record.name,
          fmt::format("template variable '{}' is not available; entry skipped", error.name)));
    return std::unexpected(NotifyError::config(record.name, error.text));
  }
  const auto fill = [&](std::string_view text) {
    return entry.substitute ? entry.substitute(text, *values) : template_fill(*values, text, env);
  };
  const auto fill_opt = [&](std::optional<std::string>& text) {
    if (text) text = fill(*text);
  };
  // The parser keeps paths percent-encoded, so "${NAME}" reads "$%7BNAME%7D" there.
  const auto fill_path = [&](std::optional<std::string>& text) {
    // Decoding, filling and encoding again means that characters a value brings in are encoded
    // unless kPathSafe lists them; a '/' therefore stays a separator. The entry's own `substitute`
    // gets the encoded text, and its result is stored unchanged.
    if (!text) return;
    if (entry.substitute)
      text = entry.substitute(*text, *values);
    else
      text = percent_encode(template_fill(*values, percent_decode(*text), env), kPathSafe);
  };

  // Filling works on a copy, so the entry keeps its templates and can be built again with other
  // values.
  ParsedUrl url = entry.url;
  const std::string host = fill(url.host);
  // Only a host changed by filling is split again, as one template may supply both parts:
  // "mail:2525" gives host "mail" and port 2525. If text_to_u16 refuses the port, the whole text
  // stays the host and the earlier port is kept.
  if (host != url.host) {
    url.host = host;
    if (const auto match = host_port_pattern().find(host)) {
      if (const auto port = text_to_u16(*match->named("port"))) {
        url.host = std::string(*match->named("host"));
        url.port = *port;
      }
    }
  }
  fill_opt(url.user);
  fill_opt(url.password);
  fill_path(url.fullpath);
  fill_path(url.path);
  fill_path(url.last_segment);
  // Only the values of the pairs are filled; their keys stay as written.
  for (auto* pairs : {&url.query_pairs, &url.plus_pairs, &url.minus_pairs, &url.colon_pairs})
    for (auto& pair : *pairs) pair.second = fill(pair.second);
  fill_opt(url.tz);  // the zone check below reads the filled-in name
  url.url_text = fill(url.url_text);
  url.base_url = fill(url.base_url);
  if (url.url_text.size() > kMaxTemplatedUrl)
    return std::unexpected(NotifyError::config(record.name, "a template built an over-sized URL"));

  auto zone = target_zone(record, url);
  if (!zone) return std::unexpected(std::move(zone.error()));
  auto service = make_service(record, entry.custom, url);
  if (!service) return std::unexpected(std::move(service.error()));
  Target target = build_target(entry.details, std::move(*service), url);
  target.time_zone = *zone;
  // These join the tags that build_target has already taken from the URL's own "tag" option.
  merge_target_tags(target, entry.tags);
  if (entry.asset_settings && !entry.asset_settings->items.empty())
    target.asset_overrides = entry.asset_settings;
  target.trust = entry.trust;
  // Moved out last, once nothing reads the URL any more; on an error return the caller's string is
  // untouched.
  if (filled_url) *filled_url = std::move(url.url_text);
  return target;
}

Result<Target> target_from_config_entry(const ConfigEntry& entry, const TemplateVars& vars) {
  return target_from_config_entry(entry, vars, *system_env());
}

void set_target_asset_text(Target& target, AssetSettings settings) {
  if (settings.items.empty())
    target.asset_overrides.reset();
  else
    target.asset_overrides = std::make_shared<const AssetSettings>(std::move(settings));
}

std::optional<std::string> target_storage_id(const Target& target, const Asset& asset) {
  if (!target.state || !target.state->identity) return std::nullopt;
  // Every delivery, result and listing asks; the digest is made once per asset setting.
  return target.state->storage_id(asset.storage_id_prefix, asset.storage_uid_length, [&] {
    std::string id = hex_lower(sha256_digest(asset.storage_id_prefix + *target.state->identity));
    // The digest has 64 hexadecimal digits. A length of 8 keeps the first eight; 0 or more than 64
    // keeps them all, as a larger resize would pad the id with NULs.
    if (asset.storage_uid_length != 0 && asset.storage_uid_length <= 64)
      id.resize(asset.storage_uid_length);
    return id;
  });
}

Target& target_with_tags(Target& target, std::span<const std::string> texts) {
  std::vector<TagSpec> specs;
  specs.reserve(texts.size());
  // All texts are parsed before the target is touched.
  for (const auto& text : texts) specs.push_back(parse_tag(text));
  return merge_target_tags(target, specs);
}

}  // namespace tidewing
