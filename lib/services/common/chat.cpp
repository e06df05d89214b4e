/*
 * Turns a template option into a file or URL source, gives the engine the file operations or the
 * GET to run for it, and at send time reads the text and fills its placeholders.
 * template_local_resources and template_remote_fetches each answer for one kind of source and
 * return nothing for the other; load_template_text then picks up what was loaded. A remote text
 * sits in a TemplateCache guarded by its mutex, and once it is there no further GET is asked for.
 * Token values are escaped for JSON as apply_template_tokens inserts them.
 */
#include "services/common/chat.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/file_trust.hpp"
#include "core/prepared.hpp"
#include "core/service.hpp"

namespace tidewing::services {

namespace common_chat {

const Regex& schema_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*(?P<schema>[a-z0-9]{1,32})://)");
  return re;
}

const Regex& file_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^file://(?P<path>[^?]+))");
  return re;
}

// Characters that mean something in a pattern; everything else stands for itself.
std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The set is pure ASCII, so the bytes of a multi-byte UTF-8 character pass unchanged; "a.b"
    // becomes "a\.b".
    if (std::string_view("\\^$.|?*+()[]{}-#&~ \t\n\r\f\v").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace common_chat

std::string json_string_inside(std::string_view value) {
  // With the replace handler, invalid UTF-8 turns into the replacement character instead of making
  // dump throw.
  const std::string quoted = nlohmann::json(std::string(value))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A dumped string has its two quotes at the ends, so the length is at least 2 and an empty value
  // gives an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

std::string TemplateSource::debug() const {
  return std::holds_alternative<File>(where) ? "File(\"***\")" : "Remote(\"***\")";
}

std::string debug_template_tokens(const TemplateTokens& tokens) {
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", debug_quote(tokens[i].first),
                       debug_quote(tokens[i].second));
  return out + "]";
}

std::optional<TemplateSource> parse_template_source(std::string_view value) {
  const auto schema = common_chat::schema_pattern().find(value);
  if (!schema) return TemplateSource{TemplateSource::File{std::string(value)}};
  const std::string name = utf8::to_ascii_lower(*schema->named("schema"));
  if (name == "file") {
    const auto file = common_chat::file_pattern().find(value);
    if (!file) return std::nullopt;
    return TemplateSource{TemplateSource::File{percent_decode(*file->named("path"))}};
  }
  if (name == "http" || name == "https")
    return TemplateSource{TemplateSource::Remote{std::string(trim_text(value))}};
  return std::nullopt;
}

std::vector<FileOp> template_local_resources(const SendContext& context,
                                             const std::optional<TemplateSource>& source) {
  if (!source) return {};
  const auto* file = std::get_if<TemplateSource::File>(&source->where);
  // A file the target may not read gets no operation at all; load_template_text asks the same
  // question again before using any bytes.
  if (!file || !local_file_allowed(context, std::filesystem::path(file->path))) return {};
  return {fileop::Probe{file->path}, fileop::Read{file->path, 0}};
}

std::vector<OutgoingRequest> template_remote_fetches(const Asset& asset,
                                                     const std::optional<TemplateSource>& source) {
  if (!source) return {};
  const auto* remote = std::get_if<TemplateSource::Remote>(&source->where);
  if (!remote) return {};
  {
    // The lock covers only the look at the cache, so two sends may both ask for the GET before
    // either has stored the text.
    std::lock_guard lock(remote->cache->mutex);
    if (remote->cache->text) return {};
  }
  OutgoingRequest request =
      append_header(new_request(HttpMethod::Get, remote->url), "User-Agent", asset.app_id);
  request.body_limit = kTemplateSizeLimit;
  std::vector<OutgoingRequest> out;
  out.push_back(std::move(request));
  return out;
}

std::expected<std::string, std::string_view> load_template_text(const SendContext& context,
                                                                const TemplateSource& source) {
  constexpr std::string_view kUnreadable = "could not be read";
  if (const auto* file = std::get_if<TemplateSource::File>(&source.where)) {
    // A file the target may not read counts as one that is not there, whatever was loaded.
    if (!local_file_allowed(context, std::filesystem::path(file->path)))
      return std::unexpected(std::string_view("could not be accessed"));
    auto bytes = read_loaded_file(context, file->path, kTemplateSizeLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!utf8::is_valid(*bytes)) return std::unexpected(kUnreadable);
    return std::string(*bytes);
  }
  const auto& remote = std::get<TemplateSource::Remote>(source.where);
  // Held until the text is stored, so concurrent senders see either no text or the whole of it.
  std::lock_guard lock(remote.cache->mutex);
  if (remote.cache->text) return *remote.cache->text;
  auto body = fetched_body(context, remote.url);
  if (!body) return std::unexpected(body.error());
  if (!utf8::is_valid(*body)) return std::unexpected(kUnreadable);
  // Failed and non-UTF-8 bodies have returned above and are not cached, so a later send asks for
  // the GET again.
  remote.cache->text = std::string(*body);
  return *remote.cache->text;
}

std::string template_name_pattern(std::span<const std::string_view> names) {
  std::string alternatives;
  for (const auto name : names) {
    if (!alternatives.empty()) alternatives.push_back('|');
    alternatives += common_chat::regex_escape(name);
  }
  // The names "a.b" and "c" give the group (a\.b|c). An empty list would give an empty group that
  // matches "{{ }}".
  return "(?i)\\{\\{\\s*(" + alternatives + ")\\s*\\}\\}";
}

std::optional<std::string> apply_template_tokens(std::string_view text,
                                                 const TemplateTokens& tokens) {
  // Returning here keeps a text holding "{{ }}" unchanged when there are no tokens.
  if (tokens.empty()) return std::string(text);
  std::vector<std::string_view> names;
  names.reserve(tokens.size());
  for (const auto& token : tokens) names.push_back(token.first);
  const auto pattern = Regex::compile(template_name_pattern(names));
  if (!pattern) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& match : pattern->find_all(text)) {
    out.append(text.substr(copied, match.start() - copied));
    copied = match.end();
    std::string_view inner = match.group(0);
    // Cutting two braces from each end and trimming leaves the name in the letter case the
    // template used.
    inner = trim_text(inner.substr(2, inner.size() - 4));
    const std::pair<std::string, std::string>* found = nullptr;
    // Searching from the back makes the last entry of a repeated name win.
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (it->first == inner) {
        found = &*it;
        break;
      }
    }
    // The pattern ignores letter case but the comparison does not, so "{{ App_Body }}" fails the
    // whole template. A name that belongs to no token does not match the pattern and stays in the
    // text.
    if (!found) return std::nullopt;
    // Inserted values are not scanned again, so a value that itself holds "{{ name }}" is kept
    // literally.
    out += json_string_inside(found->second);
  }
  out.append(text.substr(copied));
  return out;
}

BuiltinTokenValues builtin_token_values(const PreparedMessage& message, const Asset& asset,
                                        std::optional<std::string> image_url) {
  // The notify type's numeric value is the index, so html_colors must follow the order of that
  // enum.
  const std::string& color = asset.html_colors[static_cast<std::size_t>(message.notify_type)];
  return BuiltinTokenValues{
      .body = message.body,
      .title = message.title,
      .type = std::string(notify_type_name(message.notify_type)),
      .app_id = asset.app_id,
      .app_desc = asset.app_desc,
      .color = color,
      .image_url = std::move(image_url).value_or(""),
      .app_url = asset.app_url,
  };
}

TemplateTokens with_builtin_tokens(TemplateTokens user, const BuiltinTokenValues& values) {
  // These pointers refer into `values`; each text is copied only when it is appended below.
  const std::pair<std::string_view, const std::string*> builtins[] = {
      {"app_body", &values.body},       {"app_title", &values.title},
      {"app_type", &values.type},       {"app_id", &values.app_id},
      {"app_desc", &values.app_desc},   {"app_color", &values.color},
      {"app_color_hex", &values.color}, {"app_image_url", &values.image_url},
      {"app_url", &values.app_url},
  };
  for (const auto& [name, value] : builtins) {
    // Erasing every user entry of the name first keeps names from appearing twice and fixes the
    // order of the built-ins.
    std::erase_if(user, [name = name](const auto& token) { return token.first == name; });
    user.emplace_back(std::string(name), *value);
  }
  return user;
}

}  // namespace tidewing::services
