/*
 * Turns a file, an HTTP reply or a text in memory into notification targets. The config_source
 * functions build a source from a path or URL; load_config then reads it, parses it as YAML or
 * text, merges the document into the shared LoadedConfig and calls itself through follow_include
 * for each include. Trouble with a source or an entry becomes a message in that output and loading
 * goes on, while an unusable location or undetectable format is returned as an error. Asset
 * settings reach the targets last, once the whole include tree is merged.
 */
#include "config/loader.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "config/tags.hpp"
#include "config/template.hpp"
#include "config/text.hpp"
#include "config/yaml_doc.hpp"
#include "core/args.hpp"
#include "core/config_services.hpp"
#include "core/tag.hpp"
#include "core/url.hpp"
#include "http/request.hpp"

namespace tidewing::config {

namespace {

constexpr std::string_view kLog = "tidewing::config_def::loader";
constexpr std::string_view kConfigName = "configuration";

NotifyError config_error(std::string message) {
  return NotifyError::config(kConfigName, std::move(message));
}

const Regex& file_url_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^[a-z0-9]+://(?P<path>[^?]+)(\?.*)?)");
  return re;
}

// Blanks after the extension are accepted, so "a.YAML " counts as YAML, while "a.yml.bak" does
// not.
const Regex& yaml_path_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^.*\.ya?ml\s*$)");
  return re;
}

// Anchored at the start only, so parameters may follow the type, as in "application/x-yaml;
// charset=utf-8".
const Regex& yaml_content_type_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^(text|application)/(x-)?yaml)");
  return re;
}

// A decimal content-length (blanks trimmed, one leading "+") above the limit.
bool content_length_too_big(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // The first content-length header decides; later ones are not looked at.
    if (!header_name_equals(name, "content-length")) continue;
    std::string_view v = utf8::trim_ascii(value);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A value that is not a plain number is no ground for refusal here; read_source still
      // measures the body itself.
      return false;
    }
    // Leading zeros go first so that the number of digits says something about the size. For "000"
    // nothing is found, min takes the full length, and the empty rest is read as 0 below.
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    // Nineteen digits still fit into 64 unsigned bits, so stoull cannot overflow after this test.
    if (v.size() > 19) return true;
    return std::stoull(std::string(v.empty() ? "0" : v)) > kMaxConfigBytes;
  }
  return false;
}

std::optional<std::string> header_of(const HttpResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (header_name_equals(n, name)) return v;
  }
  return std::nullopt;
}

// The tags of an entry as the core's sorted, duplicate-free TagSpec list.
std::vector<TagSpec> tag_specs(const std::vector<std::string>& texts) {
  std::vector<TagSpec> specs;
  std::vector<std::string> parts;
  // One text may hold several tags, so the texts are split before they are parsed.
  for (const auto& text : texts) split_tag_items(text, parts);
  for (const auto& part : parts) {
    TagSpec spec = parse_tag(part);
    if (!spec.tag.empty()) specs.push_back(std::move(spec));
  }
  std::sort(specs.begin(), specs.end());
  // unique drops only neighbours that are equal, which is why the list is sorted first.
  specs.erase(std::unique(specs.begin(), specs.end()), specs.end());
  return specs;
}

// Finds the owner of `record` by address, not by content. A custom record shares ownership with
// its registration, so it survives the settings it came from; any other gets a pointer that owns
// nothing.
std::shared_ptr<const ServiceDetails> record_handle(const ServiceDetails& record,
                                                    const CustomServices& custom) {
  for (const auto& registration : custom) {
    if (registration.details.get() == &record) return registration.details;
  }
  // Records of the static registry live as long as the process.
  return std::shared_ptr<const ServiceDetails>(std::shared_ptr<const ServiceDetails>(), &record);
}

tidewing::ConfigEntry template_entry(const ServiceDetails& record, const CustomServices& custom,
                                     ParsedUrl url, std::vector<TagSpec> tags,
                                     std::shared_ptr<const TemplateSet> set,
                                     std::vector<std::string> names) {
  tidewing::ConfigEntry entry;
  entry.details = record_handle(record, custom);
  entry.custom = custom_entry_for(custom, record);
  entry.url = std::move(url);
  entry.tags = std::move(tags);
  entry.template_names = names;
  // The three callbacks hold the template set by shared pointer and the names by value, because
  // they run after the document has been merged and dropped.
  entry.resolve = [set, names](const TemplateVars& given,
                               const Env& env) -> std::expected<TemplateVars, TemplateLookupError> {
    TemplateValues values;
    for (const auto& [name, value] : given) values.given.emplace_back(name, value);
    auto table = resolve_template_values(values, set->declarations(), &names, env);
    if (!table) {
      const auto& e = table.error();
      // An error that names no token is passed on with an empty name.
      return std::unexpected(TemplateLookupError{e.missing, e.name.value_or(""), e.message});
    }
    return std::move(*table);
  };
  entry.substitute = [set](std::string_view text, const TemplateVars& values) {
    return substitute_tokens(*set, text, values);
  };
  entry.display = [set](std::string_view text) { return display_tokens(set.get(), text); };
  return entry;
}

// The second stage: the document's messages, settings and entries go into the output.
void merge_document(const LoadContext& context, const ConfigSource& source, ConfigDocument& doc,
                    LoadedConfig& output) {
  for (auto& message : doc.messages) output.messages.push_back(std::move(message));
  // Only files count as local. A text held in memory is treated as remote, just like an HTTP
  // reply.
  const SettingsTrust trust = std::holds_alternative<FileSource>(source.kind)
                                  ? SettingsTrust::Local
                                  : SettingsTrust::Remote;
  // A later setting replaces an earlier one with the same key and moves to the end: a, b and then
  // a again leaves b, a. The trust list is edited in the same steps because both lists are matched
  // by position. As each key is held at most once, the search may stop at the first hit.
  for (auto& setting : doc.asset_settings) {
    for (std::size_t i = 0; i < output.asset_settings.size(); ++i) {
      if (output.asset_settings[i].key == setting.key) {
        output.asset_settings.erase(output.asset_settings.begin() + static_cast<std::ptrdiff_t>(i));
        output.asset_trust.erase(output.asset_trust.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    output.asset_settings.push_back(std::move(setting));
    output.asset_trust.push_back(trust);
  }
  const CustomServices& custom = context.settings.custom_services;
  for (auto& entry : doc.entries) {
    std::vector<TagSpec> tags = tag_specs(entry.tags);
    // An entry whose URL contains tokens cannot become a finished target yet; it is kept as a
    // template entry that is filled in later.
    if (doc.templates && url_has_tokens(*doc.templates, entry.url)) {
      const ServiceDetails* record = nullptr;
      if (auto schema = url_schema(entry.url)) record = service_by_schema(custom, *schema);
      std::optional<ParsedUrl> parsed;
      if (record) parsed = parse_url(replace_hash_paths(entry.url));
      if (!parsed) {
        output.messages.push_back(
            fmt::format("Could not load {} ({})", redact_url(entry.url), entry.position));
        // Only this entry is given up; the rest of the document still loads.
        continue;
      }
      std::vector<std::string> names = token_names_in_url(*doc.templates, *parsed);
      // Tokens seen in the raw text may be absent from the parsed URL. The entry then falls
      // through and is loaded as a plain URL.
      if (!names.empty()) {
        tidewing::ConfigEntry templated = template_entry(
            *record, custom, std::move(*parsed), std::move(tags), doc.templates, std::move(names));
        templated.trust = trust;
        output.targets.emplace_back(std::move(templated));
        continue;
      }
    }
    auto target = parse_service_url(entry.url, custom);
    if (!target) {
      output.messages.push_back(fmt::format("Could not load URL {} ({}): {}", redact_url(entry.url),
                                            entry.position, target.error().display()));
      continue;
    }
    merge_target_tags(*target, tags);
    target->trust = trust;
    output.targets.emplace_back(std::move(*target));
    // Receives the URLs of plain targets only, so its positions differ from those in
    // output.targets once a template entry has been added. The URL is moved out last because the
    // messages above still need it.
    output.target_urls.push_back(std::move(entry.url));
  }
}

// Reads the text of a source; a failure adds its message and gives none.
Task<std::optional<std::pair<std::string, ConfigFormat>>> read_source(const LoadContext& context,
                                                                      const ConfigSource& source,
                                                                      LoadedConfig& output) {
  using Read = std::optional<std::pair<std::string, ConfigFormat>>;
  if (const auto* file = std::get_if<FileSource>(&source.kind)) {
    // Operations are named before awaiting: temporaries inside a co_await expression are not
    // safe with every compiler we build on.
    const FileOp probe_op = fileop::Probe{file->path};
    auto probe = co_await context.platform->file_operation(probe_op);
    // A failed operation and an outcome of another kind both give null here, and a probe without
    // info is reported the same way.
    const fileoutcome::Probe* info = probe ? std::get_if<fileoutcome::Probe>(&*probe) : nullptr;
    if (!info || !info->info) {
      output.messages.push_back(fmt::format("File is not accessible: {}", file->path));
      co_return Read{};
    }
    // Checking the probed size first avoids reading a file that is bound to be refused.
    if (info->info->size > kMaxConfigBytes) {
      output.messages.push_back(fmt::format(
          "File size exceeds maximum allowable buffer length ({}KB).", kMaxConfigBytes / 1024));
      co_return Read{};
    }
    // One byte more than allowed tells a file that grew since the probe.
    const FileOp read_op = fileop::Read{file->path, kMaxConfigBytes + 1};
    auto read = co_await context.platform->file_operation(read_op);
    const fileoutcome::Bytes* bytes = read ? std::get_if<fileoutcome::Bytes>(&*read) : nullptr;
    if (!bytes) {
      output.messages.push_back(fmt::format("File can not be opened for read: {}", file->path));
      co_return Read{};
    }
    if (bytes->bytes.size() > kMaxConfigBytes) {
      output.messages.push_back(fmt::format(
          "File size exceeds maximum allowable buffer length ({}KB).", kMaxConfigBytes / 1024));
      co_return Read{};
    }
    // A file with malformed UTF-8 is refused outright, whereas the body of an HTTP reply is
    // repaired further down.
    if (!utf8::is_valid(bytes->bytes)) {
      output.messages.push_back(
          fmt::format("File not using expected encoding (utf-8) : {}", file->path));
      co_return Read{};
    }
    ConfigFormat format = source.format;
    // The extension is consulted only when the source leaves the format open, so an explicit
    // format wins over it.
    if (format == ConfigFormat::Unknown) {
      format = yaml_path_pattern().full_match(file->path) ? ConfigFormat::Yaml : ConfigFormat::Text;
    }
    co_return Read{std::in_place, std::move(bytes->bytes), format};
  }
  if (const auto* http = std::get_if<HttpSource>(&source.kind)) {
    OutgoingRequest request = new_request(HttpMethod::Get, http->url);
    request = set_header(std::move(request), "User-Agent", kConfigUserAgent);
    for (const auto& [name, value] : http->headers) {
      request = set_header(std::move(request), name, value);
    }
    // Either part is enough to send credentials: a missing user becomes an empty one, and a
    // missing password stays absent instead of becoming empty.
    if (http->user || http->password) {
      request = basic_auth(
          std::move(request), http->user.value_or(""),
          http->password ? std::optional<std::string_view>(*http->password) : std::nullopt);
    }
    request.verify_tls = http->verify;
    request.follow_redirects = true;
    request.fetch_policy = context.settings.fetch_policy;
    auto response = co_await context.platform->send_http_request(request);
    if (!response) {
      output.messages.push_back(
          fmt::format("A Connection error occurred retrieving HTTP configuration: {}",
                      response.error().display()));
      co_return Read{};
    }
    if (response->status < 200 || response->status > 299) {
      output.messages.push_back(
          fmt::format("HTTP configuration request failed: HTTP {}", response->status));
      co_return Read{};
    }
    // Both tests are needed: the header may be missing or unreadable, and it may disagree with the
    // body that arrived.
    if (content_length_too_big(*response) || response->body.size() > kMaxConfigBytes) {
      output.messages.push_back(fmt::format(
          "HTTP config response exceeds maximum buffer length ({}KB);", kMaxConfigBytes / 1024));
      co_return Read{};
    }
    ConfigFormat format = source.format;
    if (format == ConfigFormat::Unknown) {
      // A reply without a content type is handled as application/octet-stream and therefore read
      // as text, not YAML.
      std::string type = header_of(*response, "content-type").value_or("application/octet-stream");
      format = yaml_content_type_pattern().match_at(type) ? ConfigFormat::Yaml : ConfigFormat::Text;
    }
    co_return Read{std::in_place, utf8::decode_lossy(response->body), format};
  }
  // The two other kinds have returned by now; std::get would throw if the source held anything
  // else.
  const auto& memory = std::get<MemorySource>(source.kind);
  // The text is copied because the source is const. An unknown format is taken as text;
  // load_config_text settles the format before it gets here.
  co_return Read{std::in_place, memory.text,
                 source.format == ConfigFormat::Yaml ? ConfigFormat::Yaml : ConfigFormat::Text};
}

// Follows one include of `source`; loads it into `output` when allowed.
Task<void> follow_include(const LoadContext& context, const ConfigSource& source,
                          std::int32_t budget, const std::string& include, LoadedConfig& output) {
  // The budget is the depth still allowed, and it also ends documents that include each other.
  // With a budget of 1 the includes of the first document are followed and theirs are not.
  // Reaching the limit is only logged at debug level and adds no message.
  if (budget <= 0) {
    log::debug(kLog, "Recursion limit reached; ignoring Include URL: {}", redact_url(include));
    co_return;
  }
  std::string location = include;
  std::optional<std::string> schema = url_schema(include);
  if (!schema) {
    std::filesystem::path path(include);
    // A relative path starts from the directory of the including file: "b.yml" in /etc/app/a.yml
    // means /etc/app/b.yml. A source that is not a file has no directory, so the working directory
    // stands in.
    if (!include.starts_with('/')) {
      std::filesystem::path dir;
      if (const auto* file = std::get_if<FileSource>(&source.kind)) {
        dir = std::filesystem::path(file->path).parent_path();
      } else {
        std::error_code ec;
        // The overload with an error code does not throw for a failed lookup; it returns an empty
        // path, and the include then stays relative.
        dir = std::filesystem::current_path(ec);
      }
      path = dir / path;
    }
    // The path is encoded because it is read back as a URL: a bare "?" in a file name would end
    // the path in file_url_pattern.
    location = "file://" + percent_encode(path.string(), "/");
    schema = "file";
  }
  if (*schema != "file" && *schema != "http" && *schema != "https" && *schema != "memory") {
    output.messages.push_back(fmt::format("Unsupported include schema {}.", *schema));
    co_return;
  }
  // The format is left open, so an include does not inherit that of its parent: a text file may
  // include a YAML file.
  auto included = config_source_from_url(location, ConfigFormat::Unknown);
  if (!included) {
    output.messages.push_back(fmt::format("Unparseable include URL {}", redact_url(location)));
    co_return;
  }
  // Looks at the direct parent only. If a file includes an HTTP source that in turn includes a
  // file, the last step needs allow_file_includes, even though the chain began locally.
  if (std::holds_alternative<FileSource>(included->kind) &&
      !std::holds_alternative<FileSource>(source.kind) && !context.settings.allow_file_includes) {
    output.messages.push_back(
        fmt::format("Including {}:// based configuration is prohibited. Ignoring URL {}", "file",
                    redact_url(location)));
    co_return;
  }
  // `included` lives in this coroutine's frame, so the reference handed down holds until the
  // nested load has finished.
  co_await load_config(context, *included, budget - 1, output);
}

}  // namespace

// The text is meant for messages: an HTTP URL is redacted, a file path is shown in full.
std::string source_location(const ConfigSource& source) {
  if (const auto* file = std::get_if<FileSource>(&source.kind)) return "file://" + file->path;
  if (const auto* http = std::get_if<HttpSource>(&source.kind)) return redact_url(http->url);
  return "memory://";
}

Result<ConfigSource> config_source_from_text(std::string_view text, ConfigFormat format) {
  // A text that is not a single URL is taken as a file path, encoded and sent through the same
  // parser as a file URL.
  if (auto schema = single_url_schema(text)) {
    if (*schema == "file" || *schema == "http" || *schema == "https") {
      return config_source_from_url(text, format);
    }
    return std::unexpected(
        config_error(fmt::format("unsupported configuration schema {}://", *schema)));
  }
  return config_source_from_url("file://" + percent_encode(text, "/"), format);
}

Result<ConfigSource> config_source_from_url(std::string_view text, ConfigFormat format) {
  auto fail = [&] {
    return std::unexpected(
        config_error(fmt::format("unparseable configuration URL {}", redact_url(text))));
  };
  auto schema = url_schema(text);
  if (!schema) return fail();
  bool is_file = *schema == "file";
  auto url = parse_url(text, ParseOptions{.strict = !is_file});
  if (!url) return fail();
  // A format named in the URL's query overrides the argument; a name that is not recognised leaves
  // the argument in force.
  if (auto name = query_value(*url, "format")) {
    ConfigFormat named = config_format_from_name(percent_decode(*name));
    if (named != ConfigFormat::Unknown) format = named;
  }
  if (url->schema == "http" || url->schema == "https") {
    HttpSource http;
    // The URL is put together again without user and password, which travel in their own fields
    // and are used for basic authentication.
    http.url = url->schema + "://" + percent_decode(url->host);
    if (url->port) http.url += ":" + std::to_string(*url->port);
    http.url += url->fullpath ? *url->fullpath : "/";
    for (const auto& [name, value] : url->minus_pairs) {
      http.headers.emplace_back(percent_decode(name), percent_decode(value));
    }
    // Runs after the minus pairs because a plus pair replaces every header of the same name: X-A=1
    // as a minus pair and X-A=2 as a plus pair leave a single X-A with 2. Names are compared
    // exactly here, so x-a would stay beside X-A.
    for (const auto& [name, value] : url->plus_pairs) {
      std::string decoded = percent_decode(name);
      std::erase_if(http.headers, [&](const auto& h) { return h.first == decoded; });
      http.headers.emplace_back(std::move(decoded), percent_decode(value));
    }
    if (url->user) http.user = percent_decode(*url->user);
    if (url->password) http.password = percent_decode(*url->password);
    http.verify = url->verify;
    return ConfigSource{std::move(http), format};
  }
  if (is_file) {
    // The path is cut from the raw text, not from the parsed URL, which serves a file only for
    // validation and the format query. Decoding comes before expand_path, so the expansion sees
    // the real characters.
    auto m = file_url_pattern().match_at(text);
    if (!m) return fail();
    std::string path = expand_path(percent_decode(*m->named("path"))).string();
    return ConfigSource{FileSource{std::move(path)}, format};
  }
  return fail();
}

Task<void> load_config(const LoadContext& context, const ConfigSource& source, std::int32_t budget,
                       LoadedConfig& output) {
  // Remembered because `output` is shared with the sources loaded before this one.
  const std::size_t targets_before = output.targets.size();
  auto read = co_await read_source(context, source, output);
  if (read) {
    auto& [text, format] = *read;
    ConfigDocument doc =
        format == ConfigFormat::Yaml
            ? read_yaml_document(text, context.settings, *context.platform->env_handle())
            : read_text_document(text);
    // Merging comes before the includes, so this document's targets stand ahead of theirs, and an
    // asset setting of an include replaces one with the same key here. doc.includes is not touched
    // by the merge.
    merge_document(context, source, doc, output);
    for (const auto& include : doc.includes) {
      // The includes are awaited one after another, which keeps the targets in document order and
      // lets each append to `output` alone.
      co_await follow_include(context, source, budget, include, output);
    }
  }
  // Counted after the includes, so a document that only includes others passes as loaded if one of
  // them brought a target. If none did, each level adds its own warning.
  if (output.targets.size() <= targets_before) {
    std::string warning = "Failed to load configuration from " + source_location(source);
    log::warn(kLog, "{}", warning);
    warning_push(std::move(warning));
  }
}

void propagate_asset_settings(LoadedConfig& loaded) {
  bool described = std::any_of(loaded.asset_settings.begin(), loaded.asset_settings.end(),
                               [](const AssetSetting& s) { return asset_key_is_described(s.key); });
  if (!described) return;
  // Paths may only be chosen by local files; a path setting of a remote source makes the core
  // ignore the path keys (with a warning) when it builds the asset.
  SettingsTrust trust = SettingsTrust::Local;
  // The two lists run in parallel. A single remote path setting lowers the trust of the whole set,
  // even if the other settings came from a file. A remote one that a local file has since replaced
  // no longer counts, because merge_document removed it together with its trust.
  for (std::size_t i = 0; i < loaded.asset_settings.size(); ++i) {
    const std::string& key = loaded.asset_settings[i].key;
    if ((key == "storage_path" || key == "image_path_mask") &&
        loaded.asset_trust[i] == SettingsTrust::Remote) {
      trust = SettingsTrust::Remote;
    }
  }
  // Template entries share this one constant object, while each finished target is given its own
  // settings in the loop.
  auto shared = std::make_shared<const AssetSettings>(loaded.asset_settings, trust);
  for (auto& item : loaded.targets) {
    if (auto* target = std::get_if<Target>(&item)) {
      set_target_asset_text(*target, AssetSettings(loaded.asset_settings, trust));
    } else {
      std::get<tidewing::ConfigEntry>(item).asset_settings = shared;
    }
  }
}

// The parameters are taken by value so that the coroutine's frame owns them for as long as the
// task runs. `settings` is moved into the context, so the budget is read from there.
Task<LoadedConfig> load_config_source(ConfigSource source, PlatformHandle platform,
                                      LoaderSettings settings) {
  LoadContext context{std::move(platform), std::move(settings)};
  LoadedConfig output;
  co_await load_config(context, source, context.settings.include_budget, output);
  // Has to wait for the complete load: a setting found in the last include also applies to targets
  // that were added before it.
  propagate_asset_settings(output);
  co_return output;
}

Task<Result<LoadedConfig>> load_config_text(std::string text, PlatformHandle platform,
                                            LoaderSettings settings, ConfigFormat format) {
  // The caller's format comes first, then the configured default, and only then is the text
  // examined. These steps must stay ahead of the moves below, which empty `settings` and `text`.
  if (format == ConfigFormat::Unknown) format = settings.default_format;
  if (format == ConfigFormat::Unknown) format = detect_config_format(text);
  if (format == ConfigFormat::Unknown) {
    co_return std::unexpected(
        config_error("the format of the configuration could not be detected"));
  }
  ConfigSource source{MemorySource{std::move(text)}, format};
  Task<LoadedConfig> task =
      load_config_source(std::move(source), std::move(platform), std::move(settings));
  co_return co_await std::move(task);
}

}  // namespace tidewing::config
