/*
 * Turns the text of an attachment into a source description, and later turns that source into
 * named, typed bytes. load_attachment reads the text without touching file or network and settles
 * the options for MIME type, name and cache. load_attachments does the actual loading: it takes
 * the bytes from memory, through the platform's file operations or by an HTTP GET, applies the
 * asset's size limit, picks a name and a type, and may keep the result in the source's own
 * mutex-guarded cell. The lookups at the end perform no I/O; they search the file, fetch and
 * delivery results already held by a SendContext.
 */
#include "core/attachment.hpp"

#include <array>
#include <filesystem>

#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/url.hpp"

namespace tidewing {

namespace {

// One extension, lower-case and without its dot, and the type it stands for. The same rows serve
// lookups in both directions.
struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};

// Order matters: extension_for_mime takes the first row of a type, so "yaml" before "yml" makes
// ".yaml" the answer for application/yaml. The table is also the list of types the mime option
// accepts, so a new row widens that option too.
constexpr MimeRow kMimeTypes[] = {
    {"bin", "application/octet-stream"},
    {"obj", "application/octet-stream"},
    {"dat", "application/octet-stream"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"text", "text/plain"},
    {"conf", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"xml", "text/xml"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"js", "text/javascript"},
    {"rtf", "application/rtf"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"tgz", "application/x-gtar"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"wasm", "application/wasm"},
    {"sh", "application/x-sh"},
    {"py", "text/x-python"},
    {"eml", "message/rfc822"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"avif", "image/avif"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},
    {"opus", "audio/opus"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};
// The count has to be changed together with the table, otherwise the build stops here.
static_assert(std::size(kMimeTypes) == 74);

// Consulted before kMimeTypes when going from type to extension. For image/tiff the large table
// would give "tif", its first row; this one makes it "tiff".
constexpr MimeRow kPreferredExtensions[] = {
    {"bin", "application/octet-stream"},
    {"txt", "text/plain"},
    {"jpg", "image/jpeg"},
    {"html", "text/html"},
    {"mp3", "audio/mpeg"},
    {"mpeg", "video/mpeg"},
    {"tiff", "image/tiff"},
};

std::string lower_trimmed(std::string_view text) { return utf8::to_ascii_lower(trim_text(text)); }

// Keys starting with '+', '-' or ':' are kept out of the ordinary options. An empty key is not
// skipped, and the check on empty() must come first because front() needs a character.
bool option_key_skipped(std::string_view key) {
  return !key.empty() && (key.front() == '+' || key.front() == '-' || key.front() == ':');
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// file:// and memory:// queries: form-decoded, trimmed, lower-cased keys; a repeated key
// replaces the earlier value in place.
Pairs parse_attachment_query(std::string_view text) {
  Pairs out;
  while (!text.empty() && text.front() == '?') text.remove_prefix(1);
  // pos may equal text.size(): after the trailing '&' of "a=1&" one last empty part is cut,
  // skipped and ends the loop. Empty text takes the same way and gives no pairs.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto amp = text.find('&', pos);
    const auto part =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // Without '=' the whole part is the key and the value is empty. The split comes before
    // decoding, so an encoded "%3D" or "%26" stays inside its key or value.
    const auto eq = part.find('=');
    std::string key = lower_trimmed(form_decode(part.substr(0, eq)));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : std::string(trim_text(form_decode(part.substr(eq + 1))));
    if (!(part.empty() || option_key_skipped(key))) {
      // "name=a.txt&NAME=b.txt" ends as the single pair name, b.txt, because the keys were
      // lower-cased before this comparison.
      bool replaced = false;
      for (auto& pair : out) {
        if (pair.first == key) {
          pair.second = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The pointer refers into `pairs` and holds only while that vector lives unchanged; null means the
// key is absent, whereas a key with an empty value gives a pointer to an empty string.
const std::string* pair_value(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// An empty mime value counts as not given, while a type outside kMimeTypes is an error. A name
// with nothing left after cutting leaves source.name as it was. On an error the source may already
// be partly changed, so the callers drop it.
Result<void> apply_attachment_options(AttachmentSource& source, const Pairs& pairs) {
  if (const auto* mime = pair_value(pairs, "mime")) {
    const auto value = lower_trimmed(*mime);
    if (!value.empty()) {
      if (!known_mime_type(value))
        return std::unexpected(NotifyError::invalid_message(
            fmt::format("an invalid mime-type ({}) was specified", value)));
      source.mime = value;
    }
  }
  if (const auto* name = pair_value(pairs, "name")) {
    if (auto component = attachment_name_component(*name, false))
      source.name = std::move(component);
  }
  if (const auto* cache = pair_value(pairs, "cache")) {
    auto policy = parse_cache_option(*cache);
    if (!policy) return std::unexpected(std::move(policy.error()));
    source.cache = *policy;
  }
  return {};
}

Result<AttachmentSource> parse_remote(std::string_view text) {
  auto parsed = parse_url(text, ParseOptions{.strict = true, .lowercase_keys = false});
  if (!parsed) return std::unexpected(NotifyError::invalid_url(redact_url(text)));
  const ParsedUrl& url = *parsed;
  RemoteAttachment remote;
  remote.host = percent_decode(url.host);
  // The path is never left empty: "/" takes its place, so remote_attachment_url can simply append
  // it to host and port.
  remote.path = url.fullpath && !url.fullpath->empty() ? *url.fullpath : "/";
  auto add_headers = [&](const QueryPairs& pairs) {
    for (const auto& [name, value] : pairs) {
      if (!remote.headers.empty() && remote.headers.back().first == name) continue;
      remote.headers.emplace_back(name, value);
    }
  };
  add_headers(url.minus_pairs);
  add_headers(url.plus_pairs);
  // What is not an option of this program goes on to the server as its query. The condition is the
  // negation of attachment_query_key; change both together.
  for (const auto& [key, value] : url.query_pairs) {
    if (key == "cache" || key == "mime" || key == "name" || key == "verify" ||
        option_key_skipped(key))
      continue;
    remote.query.emplace_back(key, value);
  }
  if (url.user) remote.user = percent_decode(*url.user);
  if (url.password) remote.password = percent_decode(*url.password);
  // The negated comparison also turns away NaN, and the upper bound keeps the cast in range: 1e9
  // seconds are 1e18 nanoseconds, below the 64-bit limit of about 9.2e18. Without a value,
  // load_remote keeps its own timeouts.
  auto seconds = [](std::optional<double> value) -> std::optional<Duration> {
    if (!value || !(*value > 0) || *value > 1e9) return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*value));
  };
  remote.connect_timeout = seconds(url.cto);
  remote.read_timeout = seconds(url.rto);
  remote.port = url.port;
  remote.secure = url.secure;
  remote.verify = url.verify;
  remote.redirect = url.redirect;
  // The remote part has to be complete by now, since it is moved into the source and `remote` must
  // not be used afterwards.
  AttachmentSource source(std::move(remote));
  Pairs options;
  for (const auto& [key, value] : url.query_pairs) options.emplace_back(key, value);
  if (auto applied = apply_attachment_options(source, options); !applied)
    return std::unexpected(std::move(applied.error()));
  return source;
}

// The limit is shown in whole kilobytes by integer division: 5242880 reads as 5120KB, and 1536 as
// 1KB.
NotifyError attachment_too_large(const AttachmentSource& source, std::uint64_t limit) {
  return NotifyError::invalid_message(fmt::format("attachment {} exceeds the maximum size ({}KB)",
                                                  attachment_source_text(source), limit / 1024));
}

// The first matching header wins. A missing header and an empty one look the same here;
// response_header_opt tells them apart.
std::string header_value(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (header_name_equals(key, name)) return value;
  return {};
}

std::optional<std::string> response_header_opt(const HttpResponse& response,
                                               std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (header_name_equals(key, name)) return value;
  return std::nullopt;
}

// The file name a server suggests: after the first "filename=", an optional quote, up to the
// next quote. It goes through the same rule as the name option (last path component, trimmed)
// and loses control characters, so no server can slip "/", ".." or line breaks into file or
// part names.
std::optional<std::string> disposition_name(std::string_view header) {
  // Lower-casing ASCII letters keeps every byte position, so an offset found in `lower` is valid
  // in `header`, where the name still has its own case. The 9 is the length of "filename=".
  const std::string lower = utf8::to_ascii_lower(header);
  const auto at = lower.find("filename=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = header.substr(at + 9);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  const auto end = rest.find_first_of("\"'");
  // Without a closing quote `end` is npos and the whole rest is taken. With filename="a/b.txt" the
  // rest is a/b.txt, which the component rule cuts to b.txt.
  rest = rest.substr(0, end);
  if (rest.empty()) return std::nullopt;
  return attachment_name_component(trim_text(rest), true);
}

// Gives 0 when the header is missing, is not a plain number or is too large to hold. Since 0
// exceeds no limit, load_remote then depends on the size of the received body alone.
std::uint64_t declared_length(const HttpResponse& response) {
  const std::string header = header_value(response, "content-length");
  std::string_view text = trim_text(header);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, so that value * 10 plus a digit of at most 9 cannot wrap around
    // to a small number that would pass the limit check.
    if (value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A path ending in '/' gives an empty text, which callers treat as no name; a path without '/' is
// returned whole.
std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Transport errors give their bare text, without what display() might add, because load_remote
// compares it with an exact sentence.
std::string transport_text(const NotifyError& error) {
  if (const auto* t = error.as<error::TransportTransient>()) return t->text;
  if (const auto* u = error.as<error::TransportUnknown>()) return u->text;
  return error.display();
}

// What a loader hands back before naming and typing. An empty derived_name means that the source
// suggests none; content_type is set by load_remote only.
struct Loaded {
  SharedBytes bytes;
  std::string derived_name;
  std::optional<std::string> content_type;
};

// Probes first, so that a directory or an oversized file is refused before its content is read.
// The parameters are references used after suspension, so the caller must keep them alive until
// the task ends.
Task<Result<Loaded>> load_path(const AttachmentSource& source, const std::string& path,
                               Platform& platform, std::uint64_t limit) {
  const auto text = attachment_source_text(source);
  const FileOp probe = fileop::Probe{path};
  auto probed = co_await platform.file_operation(probe);
  const fileoutcome::Probe* info = probed ? std::get_if<fileoutcome::Probe>(&*probed) : nullptr;
  if (!info || !info->info || !info->info->is_file)
    co_return std::unexpected(
        NotifyError::invalid_message(fmt::format("attachment {} is not a readable file", text)));
  if (limit != 0 && info->info->size > limit)
    co_return std::unexpected(attachment_too_large(source, limit));
  // The 0 asks for the whole file, not for zero bytes.
  const FileOp read = fileop::Read{path, 0};
  auto content = co_await platform.file_operation(read);
  if (!content)
    co_return std::unexpected(NotifyError::invalid_message(
        fmt::format("attachment {}: {}", text, transport_text(content.error()))));
  auto* bytes = std::get_if<fileoutcome::Bytes>(&*content);
  if (!bytes)
    co_return std::unexpected(
        NotifyError::invalid_message(fmt::format("attachment {} is not a readable file", text)));
  // Checked again on the bytes really read, as the file may have grown since the probe.
  if (limit != 0 && bytes->bytes.size() > limit)
    co_return std::unexpected(attachment_too_large(source, limit));
  Loaded loaded;
  loaded.derived_name = utf8::decode_lossy(std::filesystem::path(path).filename().string());
  loaded.bytes = make_shared_bytes(std::move(bytes->bytes));
  co_return loaded;
}

// Builds the request from the URL's settings, sends it, and sorts the outcome: transport failures
// become transient errors, status 400 and above an HTTP status error, and a remaining 3xx a
// message about disabled redirects. As in load_path, the referenced arguments must outlive the
// task.
Task<Result<Loaded>> load_remote(const AttachmentSource& source, const RemoteAttachment& remote,
                                 Platform& platform, const Asset& asset, std::uint64_t limit) {
  const auto text = attachment_source_text(source);
  OutgoingRequest request = new_request(HttpMethod::Get, remote_attachment_url(remote));
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(30);
  // Without a name the client's own user agent goes out rather than an empty header.
  if (!asset.app_id.empty())
    request = append_header(std::move(request), "User-Agent", asset.app_id);
  for (const auto& [name, value] : remote.headers)
    request = set_header(std::move(request), name, value);
  request = add_query(std::move(request), remote.query);
  if (remote.user)
    request = basic_auth(std::move(request), *remote.user, remote.password.value_or(""));
  // Timeouts from the URL replace the 5 and 30 seconds set above, so these lines must stay below
  // those defaults.
  if (remote.connect_timeout) request.connect_timeout = *remote.connect_timeout;
  if (remote.read_timeout) request.read_timeout = *remote.read_timeout;
  request.verify_tls = remote.verify;
  request.follow_redirects = remote.redirect;
  request.fetch_policy = remote.fetch_policy;
  request.body_limit = limit;
  auto sent = co_await platform.send_http_request(request);
  if (!sent) {
    const auto failure = transport_text(sent.error());
    // An oversized body is recognised only by this wording. The sentence must match the
    // transport's text exactly, otherwise the case is reported as a transient failure instead of
    // as too large.
    if (limit != 0 &&
        failure == fmt::format("the response body is larger than request limit: {}", limit))
      co_return std::unexpected(attachment_too_large(source, limit));
    co_return std::unexpected(
        NotifyError::transient(fmt::format("attachment {}: {}", text, failure)));
  }
  HttpResponse& response = *sent;
  if (response.status >= 400)
    co_return std::unexpected(
        NotifyError::http_status(response.status, fmt::format("attachment {}", text)));
  if (response.status >= 300)
    co_return std::unexpected(NotifyError::invalid_message(
        fmt::format("attachment {}: redirect encountered but redirects are disabled", text)));
  // Either size is enough to refuse: the declared one counts even if fewer bytes arrived, and the
  // received one covers a response with no usable length.
  if (limit != 0 && (declared_length(response) > limit || response.body.size() > limit))
    co_return std::unexpected(attachment_too_large(source, limit));
  Loaded loaded;
  if (auto disposition = response_header_opt(response, "content-disposition"))
    if (auto name = disposition_name(*disposition)) loaded.derived_name = std::move(*name);
  // The server's suggestion comes first, then the end of the path: "/files/report.pdf" gives
  // "report.pdf", while "/" leaves the name empty for load_attachments to make up.
  if (loaded.derived_name.empty()) loaded.derived_name = last_segment(remote.path);
  loaded.content_type = response_header_opt(response, "content-type");
  loaded.bytes = make_shared_bytes(std::move(response.body));
  co_return loaded;
}

}  // namespace

Attachment attachment_from_parts(std::string name, std::string mime, std::string bytes) {
  return Attachment{std::move(name), std::move(mime), make_shared_bytes(std::move(bytes))};
}

// A null pointer is replaced by an empty buffer, so the bytes of an attachment built here can be
// dereferenced without a check. A buffer that is passed in is shared, not copied.
Attachment attachment_from_parts(std::string name, std::string mime, SharedBytes bytes) {
  if (!bytes) bytes = make_shared_bytes({});
  return Attachment{std::move(name), std::move(mime), std::move(bytes)};
}

// The cell holds the mutex and the cached content. A mutex cannot be moved, so it lives behind a
// pointer that moves along with the source; a moved-from source has no cell and must not be
// loaded.
AttachmentSource::AttachmentSource(Kind kind)
    : kind(std::move(kind)), cell_(std::make_unique<Cell>()) {}
AttachmentSource::AttachmentSource(AttachmentSource&&) noexcept = default;
AttachmentSource& AttachmentSource::operator=(AttachmentSource&&) noexcept = default;
AttachmentSource::~AttachmentSource() = default;

// Empty bytes are accepted here and refused only when load_attachments runs.
AttachmentSource AttachmentSource::from_memory(std::string bytes, std::optional<std::string> name,
                                               std::optional<std::string> mime) {
  AttachmentSource source(Memory{make_shared_bytes(std::move(bytes))});
  source.name = std::move(name);
  source.mime = std::move(mime);
  return source;
}

// Compares exactly with the lower-case table, so the caller must lower-case the text first, as
// apply_attachment_options does. A type with parameters such as "; charset=utf-8" does not match.
bool known_mime_type(std::string_view mime) {
  for (const auto& row : kMimeTypes)
    if (row.mime == mime) return true;
  return false;
}

// The result includes the dot: "image/jpeg" gives ".jpg" and "application/yaml" gives ".yaml". A
// type in neither table gives nothing, and the caller supplies its own fallback.
std::optional<std::string> extension_for_mime(std::string_view mime) {
  const auto lower = utf8::to_ascii_lower(mime);
  for (const auto& row : kPreferredExtensions)
    if (row.mime == lower) return "." + std::string(row.extension);
  for (const auto& row : kMimeTypes)
    if (row.mime == lower) return "." + std::string(row.extension);
  return std::nullopt;
}

// An explicit type on the source wins, then a non-blank content type, returned whole with its
// parameters, then the extension after the last dot. "archive.tar.gz" is thus looked up as "gz"
// and becomes application/gzip; "README" falls through to application/octet-stream.
std::string mime_type_for(const AttachmentSource& source,
                          std::optional<std::string_view> content_type, std::string_view name) {
  if (source.mime) return *source.mime;
  if (content_type && !trim_text(*content_type).empty()) return std::string(*content_type);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = utf8::to_ascii_lower(name.substr(dot + 1));
    for (const auto& row : kMimeTypes)
      if (row.extension == extension) return std::string(row.mime);
  }
  return "application/octet-stream";
}

// Numbers are tried before words, so "1" means one second and not "true". "60" keeps content for
// 60 seconds, "0" turns caching off and "-5" is an error; other text is read as a boolean that
// chooses between forever and never, with never for text it cannot read.
Result<CachePolicy> parse_cache_option(std::string_view value) {
  const auto trimmed = trim_text(value);
  if (auto number = text_to_int(trimmed)) {
    // text_to_int reads a trimmed optional sign and digits; "+" or "-" alone is no number.
    if (*number == 0) return CachePolicy::never();
    if (*number > 0) return CachePolicy::for_seconds(*number);
    return std::unexpected(NotifyError::invalid_message(
        fmt::format("a negative cache value ({}) was specified", *number)));
  }
  return text_to_bool(trimmed, false) ? CachePolicy::forever() : CachePolicy::never();
}

// Cuts at both '/' and '\', so "C:\tmp\a.txt" gives "a.txt" on every platform. Nothing is returned
// when the last component is empty or blank, as for "dir/".
std::optional<std::string> attachment_name_component(std::string_view value, bool strip_controls) {
  const auto cut = value.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? value : value.substr(cut + 1);
  std::string out;
  if (strip_controls) {
    std::size_t pos = 0;
    while (pos < last.size()) {
      const std::size_t start = pos;
      const char32_t c = utf8::decode_next(last, pos);
      // Drops the control characters below 0x20, DEL and the range 0x80 to 0x9F. The test is on
      // decoded characters because bytes from 0x80 to 0x9F also occur inside ordinary multi-byte
      // UTF-8 characters.
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
      out.append(last.substr(start, pos - start));
    }
  } else {
    out = std::string(last);
  }
  // Trimming follows the stripping, so blanks that stood behind a removed control character go as
  // well.
  out = std::string(trim_text(out));
  if (out.empty()) return std::nullopt;
  return out;
}

// The index counts from 0 and the made-up name from 1: index 0 with "png" gives "file001.png".
// Pass the extension without its dot, unlike the result of extension_for_mime, as the format adds
// one.
std::string attachment_file_name(const Attachment& attachment, std::size_t index,
                                 std::string_view extension) {
  if (!attachment.name.empty()) return attachment.name;
  return fmt::format("file{:03}.{}", index + 1, extension);
}

bool attachment_query_key(std::string_view key) {
  if (key == "cache" || key == "mime" || key == "name" || key == "verify") return false;
  return key.empty() || (key.front() != '+' && key.front() != '-' && key.front() != ':');
}

Result<AttachmentSource> load_attachment(std::string_view text) {
  const auto schema = url_schema(text);
  // Text without a schema is a path taken literally: nothing is decoded and no options are read,
  // so a '?' belongs to the file name.
  if (!schema) return AttachmentSource(AttachmentSource::Path{std::string(text)});
  if (*schema == "http" || *schema == "https") return parse_remote(text);
  if (*schema == "file") {
    static const Regex pattern = Regex::fixed(R"((?i)^\s*file://(?P<path>[^?]+)(\?.*)?$)");
    auto match = pattern.find(text);
    if (!match) return std::unexpected(NotifyError::invalid_url("file://..."));
    AttachmentSource source(AttachmentSource::Path{percent_decode(*match->named("path"))});
    if (auto applied = apply_attachment_options(source, parse_attachment_query(match->group(2)));
        !applied)
      return std::unexpected(std::move(applied.error()));
    return source;
  }
  if (*schema == "memory") {
    static const Regex pattern = Regex::fixed(R"((?i)^\s*memory://(?P<path>[^?]*)(\?.*)?$)");
    auto match = pattern.find(text);
    if (!match) return std::unexpected(NotifyError::invalid_url("memory://..."));
    const auto segment = last_segment(percent_decode(*match->named("path")));
    AttachmentSource source(AttachmentSource::Memory{});
    if (auto applied = apply_attachment_options(source, parse_attachment_query(match->group(2)));
        !applied)
      return std::unexpected(std::move(applied.error()));
    // Runs after the options, so a name given in the query wins over the one from the path.
    if (!source.name && !segment.empty()) source.name = segment;
    return source;
  }
  return std::unexpected(NotifyError::unsupported_scheme(*schema));
}

// Leaves out user, password, headers and query, which load_remote adds to the request separately.
// Error texts built from this URL therefore do not show them.
std::string remote_attachment_url(const RemoteAttachment& remote) {
  return fmt::format("{}://{}{}{}", remote.secure ? "https" : "http", remote.host,
                     remote.port ? fmt::format(":{}", *remote.port) : std::string(), remote.path);
}

std::string attachment_source_text(const AttachmentSource& source) {
  return std::visit(
      overloaded{
          [](const AttachmentSource::Path& p) { return "file://" + p.path; },
          [&](const AttachmentSource::Memory&) { return "memory://" + source.name.value_or(""); },
          [](const RemoteAttachment& r) { return redact_url(remote_attachment_url(r)); },
      },
      source.kind);
}

// Tries the cache, then loads by kind, then chooses name and type and stores the result if the
// policy allows. Failures are not cached, so the next call tries again. Source, platform and asset
// are held by reference and must outlive the task.
Task<Result<Attachment>> load_attachments(const AttachmentSource& source, Platform& platform,
                                          const Asset& asset) {
  const CachePolicy policy = source.cache.value_or(CachePolicy{});
  {
    // The lock ends with this block, before any co_await: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it. Two simultaneous calls
    // can thus both load, and the later one to finish sets the cached content.
    std::lock_guard lock(source.cell_->mutex);
    auto& content = source.cell_->content;
    // Never also discards what an earlier call stored. For a policy in seconds, content exactly as
    // old as the limit is still served; only older content is dropped.
    if (policy.kind == CachePolicy::Kind::Never) content.reset();
    if (content && policy.kind == CachePolicy::Kind::Seconds &&
        monotonic_now() - content->at > std::chrono::seconds(policy.seconds))
      content.reset();
    if (content) co_return Attachment{content->name, content->mime, content->bytes};
  }
  const std::uint64_t limit = asset.attachment_max_bytes;
  Result<Loaded> loaded;
  if (const auto* memory = std::get_if<AttachmentSource::Memory>(&source.kind)) {
    if (!memory->bytes || memory->bytes->empty())
      co_return std::unexpected(NotifyError::invalid_message(
          fmt::format("attachment {} is empty", attachment_source_text(source))));
    if (limit != 0 && memory->bytes->size() > limit)
      co_return std::unexpected(attachment_too_large(source, limit));
    loaded = Loaded{make_shared_bytes(*memory->bytes), {}, std::nullopt};
  } else if (const auto* path = std::get_if<AttachmentSource::Path>(&source.kind)) {
    loaded = co_await load_path(source, path->path, platform, limit);
  } else {
    loaded = co_await load_remote(source, std::get<RemoteAttachment>(source.kind), platform, asset,
                                  limit);
  }
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  std::string name;
  if (source.name) {
    name = *source.name;
  } else if (!loaded->derived_name.empty()) {
    name = loaded->derived_name;
  } else {
    // The type is asked for with an empty name because there is no extension to go by yet. Content
    // type "text/plain" gives "tidewing-attachment.txt", and a type outside the tables gives
    // ".obj".
    name = "tidewing-attachment" +
           extension_for_mime(mime_type_for(source, loaded->content_type, "")).value_or(".obj");
  }
  // Comes after the naming, so that the extension of the chosen name can decide the type when
  // neither the source nor the server states one.
  std::string mime = mime_type_for(source, loaded->content_type, name);
  Attachment attachment = attachment_from_parts(name, mime, loaded->bytes);
  if (policy.kind != CachePolicy::Kind::Never) {
    std::lock_guard lock(source.cell_->mutex);
    source.cell_->content = AttachmentSource::Cached{monotonic_now(), name, mime, loaded->bytes};
  }
  co_return attachment;
}

namespace {

// Paths compared component by component: repeated separators and "." do not matter; an
// absolute path never equals a relative one.
bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Needed because splitting drops the empty part before a leading '/': "/a" and "a" would
  // otherwise both become the single component "a".
  if (a.starts_with('/') != b.starts_with('/')) return false;
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= p.size()) {
      const auto slash = p.find('/', pos);
      const auto part =
          p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      // "a//b/./c/" becomes a, b, c. A ".." stays an ordinary component and is not resolved, so
      // "x/../b" differs from "b".
      if (!part.empty() && part != ".") out.push_back(part);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    return out;
  };
  return components(a) == components(b);
}

}  // namespace

// Looks through probes already made. Failed probes and those without info are passed over in
// favour of a later match, so an empty result covers both a path never probed and one not found.
std::optional<LoadedFileInfo> loaded_file_exists(const SendContext& context,
                                                 std::string_view path) {
  for (const auto& [op, result] : context.loaded_files) {
    const auto* probe = std::get_if<fileop::Probe>(&op);
    if (!probe || !result || !same_path(probe->path, path)) continue;
    const auto* outcome = std::get_if<fileoutcome::Probe>(&*result);
    if (!outcome || !outcome->info) continue;
    return LoadedFileInfo{outcome->info->size, outcome->info->is_file};
  }
  return std::nullopt;
}

// Matches only a read made with exactly this bound, where read_loaded_file also accepts wider
// ones. The view points into the context and ends with it.
std::optional<std::string_view> find_loaded_file(const SendContext& context, std::string_view path,
                                                 std::uint64_t size_bound) {
  for (const auto& [op, result] : context.loaded_files) {
    const auto* read = std::get_if<fileop::Read>(&op);
    if (!read || !result || read->limit != size_bound || !same_path(read->path, path)) continue;
    if (const auto* bytes = std::get_if<fileoutcome::Bytes>(&*result)) return bytes->bytes;
  }
  return std::nullopt;
}

std::expected<std::string_view, std::string_view> read_loaded_file(const SendContext& context,
                                                                   std::string_view path,
                                                                   std::uint64_t limit) {
  const auto info = loaded_file_exists(context, path);
  // A limit of 0 means no limit. A file larger than the limit is refused as a whole rather than
  // cut.
  if (!info || !info->is_file || (limit != 0 && limit < info->size))
    return std::unexpected(std::string_view("could not be accessed"));
  // The read was whole, or bounded by this limit or a larger one.
  for (const auto& [op, result] : context.loaded_files) {
    const auto* read = std::get_if<fileop::Read>(&op);
    if (!read || !result || !same_path(read->path, path)) continue;
    // For limit 100 a read bounded by 0 or 200 will do, but one bounded by 50 may have been cut
    // short. For limit 0 only an unbounded read counts.
    if (read->limit != 0 && (limit == 0 || read->limit < limit)) continue;
    if (const auto* bytes = std::get_if<fileoutcome::Bytes>(&*result)) return bytes->bytes;
  }
  return std::unexpected(std::string_view("could not be read"));
}

// The first fetch with exactly this URL decides, even if a later one succeeded. A status outside
// 200 to 299, a redirect included, counts as refused. The error texts are literals and outlive the
// context, but the body view does not.
std::expected<std::string_view, std::string_view> fetched_body(const SendContext& context,
                                                               std::string_view url) {
  for (const auto& [request, result] : context.fetches) {
    if (request.url != url) continue;
    if (!result) return std::unexpected(std::string_view("could not be downloaded"));
    if (result->status >= 200 && result->status <= 299) return std::string_view(result->body);
    return std::unexpected(std::string_view("was refused"));
  }
  return std::unexpected(std::string_view("was not fetched"));
}

// The key joins position and target, as in "attachment:0:room", and must be spelled the same where
// the delivery is recorded. Reordering the attachments between attempts would make the index refer
// to a different one.
bool attachment_not_delivered(const SendContext& context, std::size_t index,
                              std::string_view target) {
  return !delivery_recorded(context.delivery_memory,
                            fmt::format("attachment:{}:{}", index, target));
}

}  // namespace tidewing
