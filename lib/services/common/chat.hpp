// JSON message templates of the chat services (Slack, Workflows, Telegram): where a template
// comes from, the file or fetch the engine prepares for it, its text at send time, and the
// filling of "{{ name }}" placeholders with token values.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/notify_type.hpp"
#include "core/plan.hpp"
#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {
struct Asset;
struct PreparedMessage;
}  // namespace tidewing

namespace tidewing::services {

// The largest template accepted, from a file or a fetch alike.
inline constexpr std::uint64_t kTemplateSizeLimit = 35000;

// The text of a remote template once loaded, shared by every copy of the record holding it.
struct TemplateCache {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct TemplateSource {
  struct File {
    std::string path;
  };
  struct Remote {
    std::string url;
    std::shared_ptr<TemplateCache> cache = std::make_shared<TemplateCache>();
  };
  std::variant<File, Remote> where;

  // "File(\"***\")" or "Remote(\"***\")": the option is secret.
  std::string debug() const;
};

// Ordered (name, value) pairs; the last entry of a name counts.
using TemplateTokens = std::vector<std::pair<std::string, std::string>>;

// [("name", "value"), ...]
std::string debug_template_tokens(const TemplateTokens& tokens);

// A plain path or a file:// URL is a File, an http(s) URL a Remote; none for anything else.
std::optional<TemplateSource> parse_template_source(std::string_view value);
// The probe and read of a File source, when the target may read local files; else nothing.
std::vector<FileOp> template_local_resources(const SendContext& context,
                                             const std::optional<TemplateSource>& source);
// The GET of a Remote source whose text is not cached yet (35,000-byte response limit).
std::vector<OutgoingRequest> template_remote_fetches(const Asset& asset,
                                                     const std::optional<TemplateSource>& source);
// The template text, or one of the reasons "could not be accessed", "could not be read",
// "was not fetched", "could not be downloaded" and "was refused".
std::expected<std::string, std::string_view> load_template_text(const SendContext& context,
                                                                const TemplateSource& source);

// A value written as the inside of a JSON string literal (quotes, backslashes and controls
// escaped), so that a placeholder inside a string of the template keeps it valid JSON.
std::string json_string_inside(std::string_view value);
// "(?i)\{\{\s*(a|b|...)\s*\}\}" with every name escaped so that it matches literally.
std::string template_name_pattern(std::span<const std::string_view> names);
// Every placeholder naming a token replaced by the token's value written as the inside of a
// JSON string. None when a placeholder differs from its token's name in letter case only, or
// the pattern does not compile.
std::optional<std::string> apply_template_tokens(std::string_view text,
                                                 const TemplateTokens& tokens);

// The values of the nine built-in "app_*" tokens.
struct BuiltinTokenValues {
  std::string body;
  std::string title;
  std::string type;
  std::string app_id;
  std::string app_desc;
  std::string color;
  std::string image_url;  // "" when the service sends no image
  std::string app_url;
};
BuiltinTokenValues builtin_token_values(const PreparedMessage& message, const Asset& asset,
                                        std::optional<std::string> image_url);
// The user's tokens without any entry named like a built-in one, then the nine built-ins in
// their fixed order, so a built-in value always wins.
TemplateTokens with_builtin_tokens(TemplateTokens user, const BuiltinTokenValues& values);

}  // namespace tidewing::services
