/*
 * Turns an incoming notification request into a NotifyRun and hands it to run_notify_request. A
 * send under a key goes through notify_key_handler to api_notify, which takes its targets from the
 * stored configuration; api_notify_stateless takes them from URL texts, or passes over to
 * api_notify when a key is named without URLs. Both paths share the helpers for tags, attachments,
 * message fields and the recursion header, and the first helper that fails supplies the response.
 * query_fields_fallback has to run before notification_fields, which reads the members it fills
 * in.
 */
#include "serve/api/notify.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "config/yaml_doc.hpp"
#include "convert/chars.hpp"
#include "core/args.hpp"
#include "core/notify_type.hpp"
#include "core/target.hpp"
#include "serve/api/config.hpp"
#include "serve/filters.hpp"
#include "serve/key_access.hpp"
#include "serve/settings.hpp"
#include "serve/store.hpp"

namespace tidewing::app::serve {

namespace {

using Json = nlohmann::json;

// Compares ASCII ranges directly, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character fail the test.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name refers to the count of digits, not their values: "0" and "007" pass, the empty text and
// ten digits do not. The largest accepted number, 999999999, still fits a signed 32-bit integer.
bool digits_1_to_9(std::string_view t) {
  return !t.empty() && t.size() <= 9 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first character must be a letter or digit, so "a-b" and "7_x" are names while "-a" and "_x"
// are not. Colons are refused here; is_valid_tag_spec cuts at them first.
bool is_tag_name(std::string_view t) {
  return !t.empty() && is_ascii_alnum(t[0]) && std::all_of(t.begin(), t.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

// Splits at the code points `is_sep` names, empty pieces left out.
template <class Sep>
std::vector<std::string> split_codepoints(std::string_view text, Sep is_sep) {
  // decode_next moves `pos` past one code point, so a multi-byte separator is dropped whole and
  // the other characters are copied with their original bytes. With a comma as separator, ",a,,b"
  // gives "a" and "b".
  std::vector<std::string> out;
  std::string piece;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (is_sep(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it must be emptied before the next piece
      // is collected.
      piece.clear();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// The precise reason goes to the event detail, while the caller gets just the general 400 text.
// The helpers below rely on this to keep their messages out of the response.
ApiResponse bad_attachment(const ApiRequest& request, std::string reason) {
  request.event->add_detail(fmt::format("bad attachment: {}", reason));
  return error_response(request, 400, "Bad Attachment");
}

// The number is padded to at least three digits: 7 gives "attachment.007", 1000 gives
// "attachment.1000".
std::string default_attachment_name(std::size_t n) { return fmt::format("attachment.{:03}", n); }

// A name from the request: its last path component without control characters.
std::string clean_name(std::string_view name) {
  return attachment_name_component(name, true).value_or(std::string());
}

// Variable names are lower-cased in their ASCII letters. A payload without template variables
// gives an empty set.
TemplateVars run_vars(const MappedPayload& payload) {
  TemplateVars vars;
  if (payload.template_vars)
    for (const auto& v : *payload.template_vars)
      vars.emplace(utf8::to_ascii_lower(v.name), v.value);
  return vars;
}

// Decides between the stored and the stateless path, so it must accept the same shapes as
// stateless_url_texts: a non-empty string or a non-empty array. An empty array or a number counts
// as no URLs.
bool has_urls(const Json& fields) {
  auto it = fields.find("urls");
  if (it == fields.end()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return it->is_array() && !it->empty();
}

}  // namespace

// Accepts a bare name or a name with a number before it, after it, or on both sides: "ops",
// "3:ops", "ops:2" and "3:ops:2". Two names, as in "ops:dev", are refused, and so is anything with
// more than two colons.
bool is_valid_tag_spec(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    // Empty pieces are kept, unlike in split_codepoints, so a stray colon still counts: "ops:"
    // yields "ops" and "", and the empty second piece makes the text invalid.
    const auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  switch (pieces.size()) {
    case 1:
      return is_tag_name(pieces[0]);
    case 2:
      // A leading number is assumed only when the second piece is not a number too. "1:2"
      // therefore falls to the next line, where "1" is the name and "2" the number after it.
      if (digits_1_to_9(pieces[0]) && !digits_1_to_9(pieces[1])) return is_tag_name(pieces[1]);
      return is_tag_name(pieces[0]) && digits_1_to_9(pieces[1]);
    case 3:
      return digits_1_to_9(pieces[0]) && is_tag_name(pieces[1]) && digits_1_to_9(pieces[2]);
    default:
      return false;
  }
}

// A comma or bar starts a new group; white space, "&" and "+" separate tags inside one. "a+b|c"
// becomes {a, b} and {c}. Text with nothing but separators between groups gives NoTags, and one
// malformed tag invalidates the whole text.
TagGroups tag_groups_from_text(std::string_view text) {
  if (!utf8::is_valid(text)) return InvalidTags{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    // The range test has to come before the narrowing cast: U+0141 cut down to one byte would be
    // 0x41, the letter "A", and would pass as ASCII.
    const bool ok = (c < 0x80 && (is_ascii_alnum(static_cast<char>(c)) ||
                                  std::string_view("|,_:+&-").find(static_cast<char>(c)) !=
                                      std::string_view::npos)) ||
                    is_white_space(c);
    if (!ok) return InvalidTags{};
  }
  TagGroupList groups;
  for (const auto& group :
       split_codepoints(text, [](char32_t c) { return c == ',' || c == '|'; })) {
    // split_codepoints leaves out empty pieces, so a group is blank exactly when it holds nothing
    // but white space. Such a group is skipped, which lets "a, ,b" mean the two groups a and b.
    bool blank = true;
    for (const auto& piece : split_codepoints(group, is_white_space))
      blank = blank && piece.empty();
    if (blank) continue;
    auto tags = split_codepoints(
        group, [](char32_t c) { return is_white_space(c) || c == '&' || c == '+'; });
    // A group reaches this point with no tags when it holds joiners alone, such as "&". Unlike a
    // blank group, that is an error.
    if (tags.empty()) return InvalidTags{};
    for (const auto& tag : tags)
      if (!is_valid_tag_spec(tag)) return InvalidTags{};
    groups.push_back(std::move(tags));
  }
  // Blank text ends here as NoTags, which callers treat differently from InvalidTags: the former
  // picks a default filter, the latter is answered with a 400.
  if (groups.empty()) return NoTags{};
  if (groups.size() > kMaxTagGroups) return InvalidTags{};
  return groups;
}

// The payload comes before the query, and "tag" before "tags". Null, an empty string and an empty
// array count as not set, so the search goes on; the first other value decides, even if it turns
// out invalid. A string of blanks is such a value: it gives NoTags without a look at "tags" or the
// query.
TagGroups request_tag_groups(const ApiRequest& request, const MappedPayload& payload) {
  for (std::string_view name : {"tag", "tags"}) {
    auto it = payload.fields.find(name);
    if (it == payload.fields.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (it->get_ref<const std::string&>().empty()) continue;
      return tag_groups_from_text(it->get_ref<const std::string&>());
    }
    if (!it->is_array()) return InvalidTags{};
    if (it->empty()) continue;
    // The size is checked before the elements are read, so an oversized array is refused without
    // building its groups.
    if (it->size() > kMaxTagGroups) return InvalidTags{};
    TagGroupList groups;
    for (const auto& element : *it) {
      if (element.is_string()) {
        // An array element is one tag and is not split: ["a,b"] is invalid, although the plain
        // string "a,b" gives two groups. For example, ["a", ["b", "c"]] becomes {a} and {b, c}.
        if (!is_valid_tag_spec(element.get_ref<const std::string&>())) return InvalidTags{};
        groups.push_back({element.get<std::string>()});
      } else if (element.is_array() && !element.empty()) {
        std::vector<std::string> group;
        for (const auto& tag : element) {
          if (!tag.is_string() || !is_valid_tag_spec(tag.get_ref<const std::string&>()))
            return InvalidTags{};
          group.push_back(tag.get<std::string>());
        }
        groups.push_back(std::move(group));
      } else {
        return InvalidTags{};
      }
    }
    return groups;
  }
  for (std::string_view name : {"tag", "tags"})
    if (auto v = api_query_value(request, name); v && !v->empty()) return tag_groups_from_text(*v);
  return NoTags{};
}

// A non-empty string in the payload wins; a missing, empty or non-string member is overwritten if
// the query has that name. With "type" set to 5 and type=warning in the query, the result is
// "warning". Without the query value the 5 stays, and notification_fields reads it as no type.
void query_fields_fallback(const ApiRequest& request, MappedPayload& payload) {
  for (std::string_view name : {"format", "type", "title"}) {
    auto it = payload.fields.find(name);
    if (it != payload.fields.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      continue;
    if (auto v = api_query_value(request, name)) payload.fields[std::string(name)] = *v;
  }
}

// Consumes the attachments and removes "body" from the payload, so it is meant to run once per
// request, after the attachments are loaded and the query fallback is applied. An error carries
// the finished response.
std::expected<NotifyFields, ApiResponse> notification_fields(const SharedState& shared,
                                                             const ApiRequest& request,
                                                             MappedPayload& payload,
                                                             std::vector<Attachment> attachments) {
  Json& f = payload.fields;
  NotifyFields out;
  if (auto it = f.find("body"); it != f.end()) {
    if (it->is_string()) out.body = it->get<std::string>();
    f.erase(it);
  }
  // A missing member and one that is not a string both read as empty text, so a wrongly typed
  // title is dropped rather than refused.
  auto text_of = [&](std::string_view name) -> std::string {
    auto it = f.find(name);
    return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = text_of("type");
  if (type.empty()) type = "info";
  const auto notify_type = notify_type_from_text(type);
  // An empty body is accepted when there is at least one attachment. The type must be one of these
  // four spellings exactly, whatever other forms notify_type_from_text may understand.
  if ((out.body.empty() && attachments.empty()) || !notify_type ||
      (type != "info" && type != "success" && type != "warning" && type != "failure"))
    return std::unexpected(error_response(request, 400, "Payload lacks minimum requirements"));
  // Three cases: a missing format takes the server's default, a blank or non-string one leaves
  // body_format as NotifyFields initialises it, and other text must name a known format. The name
  // is trimmed but not lower-cased, so " html " passes and "HTML" is refused.
  if (auto it = f.find("format"); it == f.end()) {
    out.body_format = shared.settings.default_format;
  } else if (it->is_string() && !trim_text(it->get_ref<const std::string&>()).empty()) {
    const std::string_view name = trim_text(it->get_ref<const std::string&>());
    if (name != "text" && name != "markdown" && name != "html")
      return std::unexpected(
          error_response(request, 400, "An invalid body input format was specified"));
    out.body_format = format_from_name(name);
  }
  out.title = text_of("title");
  out.notify_type = *notify_type;
  out.attachments = std::move(attachments);
  return out;
}

// Reads how many servers the notification has already passed through, with 0 for a missing header.
// A malformed or negative number gets a 400, one above the limit a 406. With recursion_max at 1, a
// count of 1 passes and 2 is refused.
std::expected<std::uint32_t, ApiResponse> recursion_count(const SharedState& shared,
                                                          const ApiRequest& request) {
  const auto header = bellcry_header(request, "Recursion-Count");
  if (!header) return 0;
  // A signed 64-bit number; below 0 it counts no servers, and is refused.
  const auto n = text_to_int(*header);
  if (!n || *n < 0)
    return std::unexpected(
        error_response(request, 400, "An invalid recursion value was specified"));
  // Negative numbers must be gone by now, since the unsigned conversion would turn -1 into a huge
  // value and report the wrong error.
  if (static_cast<std::uint64_t>(*n) > shared.settings.recursion_max)
    return std::unexpected(error_response(request, 406, "The recursion limit has been reached"));
  return static_cast<std::uint32_t>(*n);
}

// Carries the caller's ID and recursion count into the asset. The count is stored as received; no
// step is added here.
Asset request_asset(const SharedState& shared, const ApiRequest& request, bool with_storage,
                    std::uint32_t recursion) {
  Asset asset = server_asset(shared.settings, with_storage);
  asset.bellcry_id = bellcry_header(request, "ID");
  asset.recursion = recursion;
  return asset;
}

// Gives nothing for both NoTags and InvalidTags, so callers must refuse invalid tags first; the
// default they then supply stands for a request without tags.
std::optional<TagFilter> tag_filter_from_groups(const TagGroups& groups) {
  const auto* list = std::get_if<TagGroupList>(&groups);
  if (!list) return std::nullopt;
  TagFilter filter;
  filter.always = true;
  filter.groups.emplace();
  for (const auto& group : *list) {
    // The set sorts the tags of a group and drops duplicates: b, a, b becomes a, b. Tags that
    // passed is_valid_tag_spec hold none of the separators below and stay whole.
    std::set<std::string> tags;
    for (const auto& tag : group)
      for (auto& piece : split_codepoints(tag, [](char32_t c) {
             return is_white_space(c) || c == ',' || c == ';' || c == '[' || c == ']';
           }))
        tags.insert(std::move(piece));
    filter.groups->emplace_back(tags.begin(), tags.end());
  }
  return filter;
}

// Goes by the text after the last dot, ignoring ASCII case, so "a.tar.GZ" is application/gzip. A
// name without a dot is looked up as a whole, which makes "pdf" an application/pdf. Unlisted
// endings give the generic binary type.
std::string attachment_mime_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},    {"gz", "application/gzip"},   {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},      {"webp", "image/webp"},       {"html", "text/html"},
      {"htm", "text/html"},       {"json", "application/json"}, {"png", "image/png"},
      {"gif", "image/gif"},       {"svg", "image/svg+xml"},     {"bmp", "image/bmp"},
      {"txt", "text/plain"},      {"log", "text/plain"},        {"csv", "text/csv"},
      {"xml", "application/xml"}, {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
  };
  const auto dot = name.rfind('.');
  const std::string ext =
      utf8::to_ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& [e, mime] : kTypes)
    if (e == ext) return std::string(mime);
  return "application/octet-stream";
}

// Refuses when the server has no fetch policy, so a missing policy blocks downloads instead of
// opening them. The URL is lower-cased for the check alone; the caller's text is unchanged.
bool attach_url_permitted(const SharedState& shared, std::string_view url) {
  if (url.find("://") == std::string_view::npos || !shared.fetch_policy) return false;
  return url_text_permitted(*shared.fetch_policy, utf8::to_ascii_lower(url));
}

namespace {

// The entries of the request's attachments: the texts the payload mapping collected, else the
// first of the members "attach", "attachment" and "attachments" that is set (an array is its
// items).
std::vector<Json> attachment_entries(const MappedPayload& payload) {
  std::vector<Json> entries;
  // Once the mapping has set attach_values, the members of the payload are not consulted, even if
  // that list is empty.
  if (payload.attach_values) {
    for (const auto& v : *payload.attach_values) entries.emplace_back(v);
    return entries;
  }
  for (std::string_view name : {"attach", "attachment", "attachments"}) {
    if (!json_field_is_true(payload.fields, name)) continue;
    const Json& value = payload.fields.at(std::string(name));
    if (value.is_array())
      entries.assign(value.begin(), value.end());
    else
      entries.push_back(value);
    // The first set member decides; lists under the other names are neither merged nor checked.
    break;
  }
  return entries;
}

// What one entry asks for: nothing (a blank text), content given inline, or a URL to fetch.
struct EntryRequest {
  // read_entry sets at most one of the content and the URL. When both are empty, the entry is
  // skipped without an error.
  std::optional<Attachment> inline_content;
  std::optional<std::string> url;
  std::optional<std::string> filename;
};

// The number `n` starts at 1 and serves the messages. An absent name and one that cleaning reduces
// to nothing both give no value, leaving the fallback to the caller; a name that is not a string
// is an error.
std::expected<std::optional<std::string>, ApiResponse> entry_filename(const ApiRequest& request,
                                                                      const Json& entry,
                                                                      std::size_t n) {
  const auto it = entry.find("filename");
  if (it == entry.end()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(bad_attachment(
        request, fmt::format("An invalid filename was provided for attachment {}", n)));
  std::string name = clean_name(it->get_ref<const std::string&>());
  // The limit applies to the cleaned name in bytes, so a long directory prefix does not count but
  // a multi-byte character counts more than once.
  if (name.size() > kMaxAttachmentName)
    return std::unexpected(bad_attachment(
        request, fmt::format("The filename associated with attachment {} is too long", n)));
  if (name.empty()) return std::nullopt;
  return name;
}

// Decodes content sent as base64 text. A value that is not a string leaves `bytes` unset and so
// gets the same refusal as text that does not decode.
std::expected<Attachment, ApiResponse> inline_attachment(const ApiRequest& request,
                                                         const ServerState& s, const Json& base64,
                                                         std::string name) {
  std::optional<std::string> bytes;
  if (base64.is_string()) {
    std::string packed;
    // White space is taken out first so that base64 wrapped over several lines decodes. The cast
    // to unsigned char is required, because isspace is undefined for negative values.
    for (char c : base64.get_ref<const std::string&>())
      if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
    bytes = base64_decode(packed);
  }
  if (!bytes)
    return std::unexpected(bad_attachment(
        request, fmt::format("Invalid file content was provided for attachment {}", name)));
  // The limit is compared with the decoded size, which is about three quarters of the length of
  // the base64 text.
  if (bytes->size() > s.attach_size_bytes)
    return std::unexpected(
        bad_attachment(request, fmt::format("Attachment {}'s file size is too large", name)));
  // The type has to be worked out before the next line moves the name away.
  std::string mime = attachment_mime_type(name);
  return attachment_from_parts(std::move(name), std::move(mime), std::move(*bytes));
}

// A string entry is a URL, or nothing if blank; an object must carry "base64" or a string "url".
// Any other JSON value, null included, is refused.
std::expected<EntryRequest, ApiResponse> read_entry(const ApiRequest& request, const ServerState& s,
                                                    const Json& entry, std::size_t n) {
  EntryRequest out;
  if (entry.is_string()) {
    if (!trim_text(entry.get_ref<const std::string&>()).empty()) out.url = entry.get<std::string>();
    return out;
  }
  if (!entry.is_object())
    return std::unexpected(bad_attachment(
        request, fmt::format("An invalid filename was provided for attachment {}", n)));
  auto filename = entry_filename(request, entry, n);
  if (!filename) return std::unexpected(std::move(filename.error()));
  out.filename = std::move(*filename);
  // Inline content takes precedence: when "base64" is present, a "url" beside it is not read, even
  // if the content is then refused.
  if (auto it = entry.find("base64"); it != entry.end()) {
    auto content =
        inline_attachment(request, s, *it, out.filename.value_or(default_attachment_name(n)));
    if (!content) return std::unexpected(std::move(content.error()));
    out.inline_content = std::move(*content);
    return out;
  }
  const auto it = entry.find("url");
  if (it == entry.end() || !it->is_string())
    return std::unexpected(
        bad_attachment(request, fmt::format("Invalid filetype was provided for attachment {}", n)));
  // An empty URL is not treated as a blank entry here; fetch_attachment refuses it because it
  // lacks a web scheme.
  out.url = it->get<std::string>();
  return out;
}

// Downloads the attachment at `url` (entry `n`) under the server's policy for every hop.
Task<std::expected<Attachment, ApiResponse>> fetch_attachment(
    const NotifyServer& server, const ApiRequest& request, const std::string& url,
    const std::optional<std::string>& filename, std::size_t n) {
  // The checks run from cheap to costly, and nothing is fetched until all have passed. The
  // lower-cased copy serves the scheme test alone; the original URL is loaded, since paths can be
  // case-sensitive.
  const SharedState& shared = *server.shared;
  const std::string lower = utf8::to_ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    co_return std::unexpected(
        bad_attachment(request, fmt::format("Failed to load attachment {} (not web request)", n)));
  if (!attach_url_permitted(shared, url))
    co_return std::unexpected(
        bad_attachment(request, fmt::format("Denied attachment {} (blocked web request)", n)));
  auto source = load_attachment(url);
  if (!source)
    co_return std::unexpected(
        bad_attachment(request, fmt::format("Failed to parse attachment {} URL", n)));
  // The pointer refers into `source`, so the policy set through it below is part of what
  // load_attachments receives. A source of another kind is refused, which keeps this path to
  // remote content.
  auto* remote = std::get_if<RemoteAttachment>(&source->kind);
  if (!remote)
    co_return std::unexpected(
        bad_attachment(request, fmt::format("Denied attachment {} (not a hosted resource)", n)));
  // The earlier check covered the text of the first URL. The policy travels with the attachment so
  // that it also applies during the download, and it must be set before the load starts.
  remote->fetch_policy = shared.fetch_policy;
  if (filename) source->name = *filename;
  auto loaded = co_await load_attachments(*source, *server.platform, default_asset());
  if (!loaded)
    co_return std::unexpected(bad_attachment(
        request, fmt::format("Failed to retrieve attachment {}: {}", n, loaded.error().display())));
  co_return std::move(*loaded);
}

// The uploaded file `upload`, attachment number `m`.
std::expected<Attachment, ApiResponse> uploaded_attachment(const ApiRequest& request,
                                                           const ServerState& s,
                                                           const Upload& upload, std::size_t m) {
  // The client's file name is cleaned before use, and its length is checked afterwards. The size
  // message below quotes the name as it was sent, but it goes to the event detail and not to the
  // response.
  std::string name = clean_name(upload.filename);
  if (name.size() > kMaxAttachmentName)
    return std::unexpected(bad_attachment(
        request, fmt::format("The filename associated with attachment {} is too long", m)));
  if (upload.data.size() > s.attach_size_bytes)
    return std::unexpected(bad_attachment(
        request, fmt::format("attachment {}'s filesize is to large", upload.filename)));
  // The default name must be in place before the type is chosen, as the type may be derived from
  // it. A name such as "attachment.002" has no known ending and gives application/octet-stream.
  if (name.empty()) name = default_attachment_name(m);
  // The client's content type is kept unless it is missing, empty or the generic binary type; in
  // those cases the file's ending may say more.
  std::string mime = upload.content_type && !upload.content_type->empty() &&
                             *upload.content_type != "application/octet-stream"
                         ? *upload.content_type
                         : attachment_mime_type(name);
  return attachment_from_parts(std::move(name), std::move(mime), std::string(upload.data));
}

}  // namespace

// Returns the attachments in order, entries of the payload first and uploaded files after them.
// One failure ends the request, and what was loaded before it is discarded.
Task<std::expected<std::vector<Attachment>, ApiResponse>> load_request_attachments(
    const NotifyServer& server, const ApiRequest& request, const MappedPayload& payload) {
  const ServerState& s = server.shared->settings;
  const std::vector<Json> entries = attachment_entries(payload);
  std::vector<Attachment> out;
  if (entries.empty() && payload.uploads.empty()) co_return out;
  // A size limit of 0 switches attachments off. Requests without any have already returned above,
  // so they still work with this setting.
  if (s.attach_size_bytes == 0)
    co_return std::unexpected(bad_attachment(request, "Attachment support has been disabled"));
  // Here 0 means no limit. Blank entries count towards the total although they are skipped later.
  if (s.max_attachments != 0 && entries.size() + payload.uploads.size() > s.max_attachments)
    co_return std::unexpected(bad_attachment(
        request, fmt::format("There is a maximum of {} attachments", s.max_attachments)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Messages and default names use the entry's position in the list, starting at 1, so a skipped
    // blank entry still uses up its number.
    auto entry = read_entry(request, s, entries[i], i + 1);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (entry->inline_content) {
      out.push_back(std::move(*entry->inline_content));
    } else if (entry->url) {
      auto loaded = co_await fetch_attachment(server, request, *entry->url, entry->filename, i + 1);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      out.push_back(std::move(*loaded));
    }
  }
  // Uploads are numbered after the attachments actually loaded, not after the entries. With one
  // blank entry, one URL and one upload, the URL is number 2 and so is the upload.
  const std::size_t before = out.size();
  for (std::size_t i = 0; i < payload.uploads.size(); ++i) {
    auto upload = uploaded_attachment(request, s, payload.uploads[i], before + i + 1);
    if (!upload) co_return std::unexpected(std::move(upload.error()));
    out.push_back(std::move(*upload));
  }
  co_return out;
}

namespace {

// What the key checks of a notification through a stored configuration found: whether the
// key takes only specific tags, and the configuration when it was read with the login.
struct KeyAdmission {
  // Stays false for an administrator, for whom the restriction is not looked up.
  bool restricted = false;
  // Empty when the login was not read together with the configuration; api_notify then loads the
  // configuration itself.
  std::optional<StoredLookup> prefetched;
};

std::expected<KeyAdmission, ApiResponse> refused(ApiResponse response) {
  return std::unexpected(std::move(response));
}

// Decides whether the caller may notify through `key`. A refusal is the unauthorized response; on
// success the result tells api_notify how strict to be about tags and spares it a second read of
// the store where possible.
Task<std::expected<KeyAdmission, ApiResponse>> admit_notify_key(SharedState& shared,
                                                                const ApiRequest& request,
                                                                const std::string& key) {
  const ServerState& s = shared.settings;
  KeyAdmission admission;
  std::optional<KeyAccess> access;  // the login as the check read it
  // A caller the check has to judge by the key's login: the login and the configuration are
  // read in one trip to the store, and the configuration is looked at only once the check
  // below has admitted the request.
  if (const Role role = request_role(request);
      s.auth_required && role != Role::AuthOff && role != Role::Admin) {
    KeyFiles files = co_await read_login_and_config(*shared.store, key);
    access = key_access_of_login(s, files.login);
    admission.prefetched = std::move(files.config);
  }
  // The check gets `access` twice: as the place to leave a login it reads, and, if already filled,
  // as the login to judge by.
  if (!co_await check_key_access(shared, request, key, true, &access, access ? &*access : nullptr))
    co_return refused(unauthorized_response(s, request, key));
  if (request_role(request) != Role::Admin) {
    // The pointer refers to the local `access`, which lives in this coroutine's frame and so
    // outlasts the awaited call.
    const KeyAccess* known = access ? &*access : nullptr;
    admission.restricted = co_await key_access_is_restricted(shared, key, known);
  }
  co_return admission;
}

// The refusal of the request's tag selection, if any: a restricted key takes only specific
// tags, and every tag must be well-formed.
std::optional<ApiResponse> refuse_tags(const ApiRequest& request, const TagGroups& groups,
                                       bool restricted) {
  // The restriction is tested first, so a restricted key with missing or malformed tags gets this
  // message rather than the one about characters. One "all" in any group is enough to refuse:
  // "ops,all" fails although "ops" alone would pass.
  if (restricted) {
    const auto* list = std::get_if<TagGroupList>(&groups);
    bool specific = list != nullptr;
    if (list)
      for (const auto& group : *list)
        for (const auto& tag : group) specific = specific && parse_tag(tag).tag != "all";
    if (!specific)
      return error_response(request, 400,
                            "A specific tag other than 'all' is required for this configuration");
  }
  if (std::holds_alternative<InvalidTags>(groups))
    return error_response(request, 400, "Unsupported characters found in tag definition");
  return std::nullopt;
}

// The targets of the stored configuration; one that cannot be loaded is noted in the
// request's detail.
Task<void> add_stored_targets(SharedState& shared, const ApiRequest& request, NotifyRun& run,
                              const StoredConfig& config) {
  // A failed load does not end the request: the run goes on without stored targets, and the
  // outcome is left to run_notify_request.
  auto loaded = co_await load_allowed_targets(shared, config.text, config.format);
  if (!loaded) {
    request.event->add_detail(
        fmt::format("the configuration could not be loaded: {}", loaded.error()));
    co_return;
  }
  LoadedConfigItems items;
  items.messages = std::move(loaded->messages);
  items.items = std::move(loaded->targets);
  add_config_targets(run.notifier, std::move(items));
}

}  // namespace

// Sends through the configuration stored under `key`. Admission comes first, so a refused caller
// learns nothing about the configuration and triggers no attachment downloads. Tags are judged
// next because that needs no network access.
Task<ApiResponse> api_notify(NotifyServer server, const ApiRequest& request, std::string key,
                             MappedPayload payload) {
  SharedState& shared = *server.shared;
  request.event->set_key(key);
  auto admission = co_await admit_notify_key(shared, request, key);
  if (!admission) co_return std::move(admission.error());
  const TagGroups groups = request_tag_groups(request, payload);
  if (auto refusal = refuse_tags(request, groups, admission->restricted))
    co_return std::move(*refusal);
  auto attachments = co_await load_request_attachments(server, request, payload);
  if (!attachments) co_return std::move(attachments.error());
  // Must come before notification_fields, or a title, type or format given in the query would be
  // missed.
  query_fields_fallback(request, payload);
  auto fields = notification_fields(shared, request, payload, std::move(*attachments));
  if (!fields) co_return std::move(fields.error());
  std::optional<StoredLookup>& prefetched = admission->prefetched;
  // Covers the callers for whom admit_notify_key made no joint read, such as the administrator or
  // a server without authentication.
  if (!prefetched) prefetched = co_await load_stored_config(*shared.store, key);
  const StoredLookup& stored = *prefetched;
  // An absent configuration is the caller's 404, while one that exists but cannot be read is a
  // server error.
  if (std::holds_alternative<NoConfig>(stored))
    co_return error_response(request, 404, "There was no configuration found");
  if (std::holds_alternative<ConfigUnreadable>(stored))
    co_return error_response(request, 500, "An error occurred accessing configuration");
  auto count = recursion_count(shared, request);
  if (!count) co_return std::move(count.error());

  // Without tags only the configuration's untagged entries are notified.
  NotifyRun run{notifier_new(server.platform),
                std::move(*fields),
                tag_filter_from_groups(groups).value_or(TagFilter{std::nullopt, false}),
                run_vars(payload),
                key,
                false};
  set_custom_services(run.notifier, {});
  with_asset(run.notifier, request_asset(shared, request, true, *count));
  run.notifier.fetch_policy = shared.fetch_policy;
  co_await add_stored_targets(shared, request, run, std::get<StoredConfig>(stored));
  co_return co_await run_notify_request(std::move(server), request, std::move(run));
}

// Entry point for a key given in the path or the request. The storage mode is checked before the
// key is resolved, so a server without storage answers 403 whatever the key looks like.
Task<ApiResponse> notify_key_handler(NotifyServer server, const ApiRequest& request,
                                     std::optional<std::string> path_key) {
  const ServerState& s = server.shared->settings;
  if (s.stateful_mode == StatefulMode::Disabled)
    co_return error_response(request, 403, "Persistent configuration storage is disabled");
  auto key = resolve_key(request, path_key);
  if (!key) co_return std::move(key.error());
  auto payload = map_payload(request, false, *key, s.mapping_depth);
  if (!payload) co_return std::move(payload.error());
  co_return co_await api_notify(std::move(server), request, std::move(*key), std::move(*payload));
}

namespace {

// The refusal of a stateless notification by a caller other than the administrator, when
// authentication is on: the key named must admit the caller and allow stateless sends.
Task<std::optional<ApiResponse>> refuse_stateless_caller(SharedState& shared,
                                                         const ApiRequest& request,
                                                         const std::optional<std::string>& key) {
  const ServerState& s = shared.settings;
  // No value means the caller may go on, which is the case at once when authentication is off or
  // the caller is the administrator.
  if (!s.auth_required || request_role(request) == Role::Admin) co_return std::nullopt;
  if (!key) co_return unauthorized_response(s, request, "stateless");
  if (!co_await check_key_access(shared, request, *key, true))
    co_return unauthorized_response(s, request, *key);
  // Admission to the key is not enough: its access must be exactly "user", and any other kind gets
  // a 403 even with a correct login.
  if ((co_await resolve_key_access(shared, *key)).access != "user")
    co_return error_response(request, 403,
                             "This configuration does not permit stateless notifications");
  co_return std::nullopt;
}

// The URL texts of a stateless notification: the request's, else the server's own.
struct UrlTexts {
  std::vector<std::string> texts;
  // True when the texts come from the server's settings. add_url_targets then leaves the targets'
  // trust as it is, and the run carries the flag too.
  bool server_urls = false;
};

// The server's URLs step in when "urls" is missing, empty or neither a string nor an array. A
// non-empty array is final even if no usable text comes out of it; the server's URLs do not
// replace it.
UrlTexts stateless_url_texts(const ServerState& s, const MappedPayload& payload) {
  UrlTexts out;
  if (auto it = payload.fields.find("urls");
      it != payload.fields.end() && it->is_array() && !it->empty()) {
    out.texts = json_string_items(*it);
  } else if (it != payload.fields.end() && it->is_string() &&
             !it->get_ref<const std::string&>().empty()) {
    out.texts.push_back(it->get<std::string>());
  } else if (s.stateless_urls) {
    out.texts.push_back(s.stateless_urls->expose());
    out.server_urls = true;
  }
  return out;
}

// The targets of the URL texts; a URL that names no target, or a disabled service, is
// skipped and noted in the request's detail.
void add_url_targets(const ServerState& s, const ApiRequest& request, NotifyRun& run,
                     const UrlTexts& urls) {
  for (const auto& text : urls.texts) {
    // One text may list several URLs, and each is judged by itself, so a bad one does not stop its
    // neighbours.
    for (const auto& url : config::split_url_list(text, true)) {
      auto target = target_from_url_text(url);
      if (!target) {
        // URLs are noted through redact_url because notification URLs often carry passwords or
        // tokens.
        request.event->add_detail(
            fmt::format("skipped {}: {}", redact_url(url), target.error().display()));
        continue;
      }
      // The service is known only after parsing, so the check for disabled services goes by the
      // parsed target's id and not by the URL's text.
      if (s.denied_services.contains(std::string(target->details->id))) {
        request.event->add_detail(fmt::format("skipped {}: the {} service is disabled",
                                              redact_url(url), target->details->name));
        continue;
      }
      // A URL of the request reads no local file it names.
      if (!urls.server_urls) target->trust = SettingsTrust::Remote;
      push_target(run.notifier, std::move(*target));
    }
  }
}

}  // namespace

// Serves requests without a key in the path. A key named in the request has two uses: without URLs
// it selects a stored configuration, and with URLs it is the login that must permit the stateless
// send.
Task<ApiResponse> api_notify_stateless(NotifyServer server, const ApiRequest& request,
                                       std::optional<std::string>) {
  SharedState& shared = *server.shared;
  const ServerState& s = shared.settings;
  auto named = requested_key(request, std::nullopt);
  if (!named) co_return std::move(named.error());
  std::optional<std::string> key = std::move(*named);
  auto mapped = map_payload(request, true, std::nullopt, s.mapping_depth);
  if (!mapped) co_return std::move(mapped.error());
  MappedPayload payload = std::move(*mapped);
  // This branch comes before the stateless checks, so a server that denies stateless sends still
  // accepts a key here. api_notify does its own admission.
  if (key && !has_urls(payload.fields)) {
    if (s.stateful_mode == StatefulMode::Disabled)
      co_return error_response(request, 403, "Persistent configuration storage is disabled");
    co_return co_await api_notify(std::move(server), request, std::move(*key), std::move(payload));
  }
  if (!s.stateless_mode)
    co_return error_response(request, 403, "The site has been configured to deny this request");
  // Runs before any attachment is fetched, so a refused caller cannot make the server download
  // anything.
  if (auto refusal = co_await refuse_stateless_caller(shared, request, key))
    co_return std::move(*refusal);
  const UrlTexts urls = stateless_url_texts(s, payload);
  const TagGroups groups = request_tag_groups(request, payload);
  // A missing tag selection is fine here, and the restriction to specific tags that api_notify
  // enforces is not applied.
  if (std::holds_alternative<InvalidTags>(groups))
    co_return error_response(request, 400, "Unsupported characters found in tag definition");
  query_fields_fallback(request, payload);
  auto attachments = co_await load_request_attachments(server, request, payload);
  if (!attachments) co_return std::move(attachments.error());
  auto fields = notification_fields(shared, request, payload, std::move(*attachments));
  if (!fields) co_return std::move(fields.error());
  auto count = recursion_count(shared, request);
  if (!count) co_return std::move(count.error());

  // The run gets no key, even if the request named one for its login. Its filter starts empty and
  // is filled in below, once there are targets.
  NotifyRun run{notifier_new(server.platform),
                std::move(*fields),
                std::nullopt,
                run_vars(payload),
                std::nullopt,
                urls.server_urls};
  with_asset(run.notifier, request_asset(shared, request, s.stateless_storage, *count));
  run.notifier.fetch_policy = shared.fetch_policy;
  add_url_targets(s, request, run, urls);
  // Reached when each URL was skipped or there were none at all. The event detail holds the reason
  // for each skipped URL, the response just this general text.
  if (run.notifier.targets.empty())
    co_return error_response(request, 400, "There was no valid URLs provided to notify");
  // Without tags the default filter applies, unlike in api_notify, where a filter for untagged
  // entries takes its place.
  run.filter = tag_filter_from_groups(groups).value_or(default_tag_filter());
  co_return co_await run_notify_request(std::move(server), request, std::move(run));
}

}  // namespace tidewing::app::serve
