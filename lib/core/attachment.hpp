// Attachments: a text naming one (a path, file://, http(s):// or memory://) becomes an
// AttachmentSource without any input or output; loading a source through the Platform gives
// an Attachment (name, MIME type, shared bytes). Also the MIME vocabulary, and the lookups
// services use during build_plan to reach the files and fetches the engine loaded for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "core/plan.hpp"
#include "core/runner.hpp"
#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {

struct Asset;

struct Attachment {
  std::string name;
  std::string mime;
  SharedBytes data;  // never null

  std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(); }
  std::size_t size() const { return data ? data->size() : 0; }
};

Attachment attachment_from_parts(std::string name, std::string mime, std::string bytes);
Attachment attachment_from_parts(std::string name, std::string mime, SharedBytes bytes);

struct CachePolicy {
  enum class Kind : std::uint8_t { Never, Forever, Seconds };
  Kind kind = Kind::Seconds;
  std::int64_t seconds = 600;

  static CachePolicy never() { return {Kind::Never, 0}; }
  static CachePolicy forever() { return {Kind::Forever, 0}; }
  static CachePolicy for_seconds(std::int64_t n) { return {Kind::Seconds, n}; }
  bool operator==(const CachePolicy&) const = default;
};

struct RemoteAttachment {
  std::string host;
  std::string path;
  HeaderList headers;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  std::optional<std::uint16_t> port;
  bool secure = false;
  bool verify = true;
  bool redirect = true;
  // When set, the download (every redirect hop included) must pass it.
  std::shared_ptr<const FetchPolicy> fetch_policy;
};

class AttachmentSource {
 public:
  struct Path {
    std::string path;
  };
  struct Memory {
    SharedBytes bytes;  // null or empty when parsed from text
  };
  using Kind = std::variant<Path, RemoteAttachment, Memory>;

  explicit AttachmentSource(Kind kind);
  AttachmentSource(AttachmentSource&&) noexcept;
  AttachmentSource& operator=(AttachmentSource&&) noexcept;
  ~AttachmentSource();

  // A memory source holding `bytes`, as a caller that has the content builds it.
  static AttachmentSource from_memory(std::string bytes, std::optional<std::string> name = {},
                                      std::optional<std::string> mime = {});

  Kind kind;
  std::optional<CachePolicy> cache;
  std::optional<std::string> name;
  std::optional<std::string> mime;

 private:
  friend Task<Result<Attachment>> load_attachments(const AttachmentSource&, Platform&,
                                                   const Asset&);
  struct Cached {
    MonoTime at;
    std::string name;
    std::string mime;
    SharedBytes bytes;
  };
  struct Cell {
    std::mutex mutex;
    std::optional<Cached> content;
  };
  std::unique_ptr<Cell> cell_;
};

// Parses one attachment text; no input or output.
Result<AttachmentSource> load_attachment(std::string_view text);
// Loads one source through the platform, within the Asset's size limit. `source` stays
// borrowed until the task completes.
Task<Result<Attachment>> load_attachments(const AttachmentSource& source, Platform& platform,
                                          const Asset& asset);

// The log-safe text of a source, used in every message of a load.
std::string attachment_source_text(const AttachmentSource& source);
// "{scheme}://{host}{:port}{path}"; never the user, password or query.
std::string remote_attachment_url(const RemoteAttachment& remote);

std::string mime_type_for(const AttachmentSource& source,
                          std::optional<std::string_view> content_type, std::string_view name);
// ".pdf" for "application/pdf"; none when the type is unknown.
std::optional<std::string> extension_for_mime(std::string_view mime);
// True when the MIME type is one of the extension table's.
bool known_mime_type(std::string_view mime);

// The cache option: "0" never, a positive number of seconds, yes/no words.
Result<CachePolicy> parse_cache_option(std::string_view value);
// The last component of a name split at "/" and "\", trimmed; with control characters removed
// when `strip_controls`. None when nothing is left.
std::optional<std::string> attachment_name_component(std::string_view value, bool strip_controls);
// The name, or "file{index+1:03}.{extension}".
std::string attachment_file_name(const Attachment& attachment, std::size_t index,
                                 std::string_view extension);
// False for "cache", "mime", "name", "verify" and keys starting with "+", "-" or ":".
bool attachment_query_key(std::string_view key);
// True unless an earlier attempt of this delivery recorded attachment `index` as delivered to
// `target` (as "attachment:{index}:{target}").
bool attachment_not_delivered(const SendContext& context, std::size_t index,
                              std::string_view target);

// Lookups into the loaded files and fetches of a send context.
struct LoadedFileInfo {
  std::uint64_t size = 0;
  bool is_file = false;
};
std::optional<LoadedFileInfo> loaded_file_exists(const SendContext& context, std::string_view path);
std::optional<std::string_view> find_loaded_file(const SendContext& context, std::string_view path,
                                                 std::uint64_t size_bound);
std::expected<std::string_view, std::string_view> read_loaded_file(const SendContext& context,
                                                                   std::string_view path,
                                                                   std::uint64_t limit);
std::expected<std::string_view, std::string_view> fetched_body(const SendContext& context,
                                                               std::string_view url);

}  // namespace tidewing
