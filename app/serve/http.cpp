/*
 * Turns header bytes, bodies and query text into the values the endpoints decide on, and builds
 * their answers. Header lookups feed both the key choice and the JSON-or-text choice; the
 * request-based error builders first record their message in the request's event, then answer in
 * the form the caller prefers. The event and the text cells hang on shared pointers, so a const
 * ApiRequest can still be written to and its body taken. Each accessor locks for one access alone,
 * so two calls in a row are not one atomic step.
 */
#include "serve/http.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "serve/key_chars.hpp"
#include "serve/settings.hpp"

namespace tidewing::app::serve {

void RequestEvent::set_view_and_role(View view, Role role) {
  std::lock_guard lock(mutex_);
  fields_.view = std::move(view);
  fields_.role = role;
}

Role RequestEvent::role() const {
  std::lock_guard lock(mutex_);
  return fields_.role;
}

void RequestEvent::set_role(Role role) {
  std::lock_guard lock(mutex_);
  fields_.role = role;
}

void RequestEvent::set_key(std::string key) {
  std::lock_guard lock(mutex_);
  fields_.key = std::move(key);
}

void RequestEvent::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  fields_.error = std::move(error);
}

void RequestEvent::set_counts(std::uint64_t services, std::uint64_t failed) {
  std::lock_guard lock(mutex_);
  fields_.services = services;
  fields_.failed = failed;
}

void RequestEvent::set_stream(bool stream) {
  std::lock_guard lock(mutex_);
  fields_.stream = stream;
}

void RequestEvent::add_detail(std::string detail) {
  std::lock_guard lock(mutex_);
  fields_.details.push_back(std::move(detail));
}

// Copies all fields under one lock, so the reader gets a consistent set and formats it without
// blocking the writers.
RequestEvent::Fields RequestEvent::snapshot() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void LockedText::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::string LockedText::take() {
  std::lock_guard lock(mutex_);
  std::string out = std::move(text_).value_or(std::string());
  // Moving the string out leaves the optional engaged; without the reset, get() would still report
  // a text. A second take() gives an empty string, as does a cell that was never set.
  text_.reset();
  return out;
}

std::optional<std::string> LockedText::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string decode_header_text(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  // A byte from 0x80 up becomes two UTF-8 bytes (0xE9 becomes C3 A9), so twice the input is the
  // upper bound.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) utf8::append(out, static_cast<char32_t>(b));
  return out;
}

// The first header with the name wins, in any letter case. A header with a blank value counts as
// present here and gives an empty string.
std::optional<std::string> header_value(const ApiRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (utf8::iequals(n, name)) return std::string(trim_text(v));
  return std::nullopt;
}

std::optional<std::string> bellcry_header(const ApiRequest& request, std::string_view suffix) {
  auto v = header_value(request, fmt::format("X-Bellcry-{}", suffix));
  // An empty header counts as absent, which lets requested_key fall back to the path key.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Hands the body over once: the cell is emptied although the request is const, so a later call
// gets an empty string.
std::string take_body(const ApiRequest& request) { return request.body->take(); }

namespace {

std::string essence_of(std::string_view content_type) {
  // Without a ";" find gives npos and substr keeps the whole value. "Text/JSON; charset=utf-8"
  // becomes "text/json".
  return utf8::to_ascii_lower(trim_text(content_type.substr(0, content_type.find(';'))));
}

bool printable_header(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::string content_type_essence(const ApiRequest& request) {
  auto v = header_value(request, "content-type");
  return v ? essence_of(*v) : std::string();
}

// A prefix test on the start of the text, so in a list only the first entry counts:
// "application/json, text/html" is JSON, "text/html, application/json" is not.
bool is_json_media_type(std::string_view text) {
  const std::string t = unicode_lower(trim_start(text));
  for (std::string_view type :
       {"text/json", "text/x-json", "application/json", "application/x-json"})
    if (t.starts_with(type)) return true;
  return false;
}

bool is_json_request(const ApiRequest& request) {
  return is_json_media_type(content_type_essence(request));
}

bool json_preferred(std::string_view accept, std::string_view content_type) {
  const std::string_view a = trim_text(accept);
  if (a.empty() || a == "*/*") return is_json_media_type(content_type);
  return is_json_media_type(a);
}

bool wants_json(const ApiRequest& request) {
  return json_preferred(header_value(request, "accept").value_or(""),
                        content_type_essence(request));
}

bool headers_want_json(std::optional<std::string_view> accept,
                       std::optional<std::string_view> content_type) {
  // An unusable value becomes an empty view, which json_preferred reads as no preference. The
  // content type may keep its parameters here, because only its start is compared.
  auto usable = [](std::optional<std::string_view> v) {
    return v && printable_header(*v) ? *v : std::string_view();
  };
  return json_preferred(usable(accept), usable(content_type));
}

Role request_role(const ApiRequest& request) { return request.event->role(); }

std::optional<std::string> api_query_value(const ApiRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.query)
    if (n == name) return v;
  return std::nullopt;
}

ApiResponse make_response(std::uint16_t status, std::string content_type, std::string body) {
  // Positional initialisers: they must follow the field order of ApiResponse.
  return ApiResponse{std::move(content_type), {}, std::move(body), status, nullptr};
}

ApiResponse text_response(std::uint16_t status, std::string text) {
  return make_response(status, "text/plain; charset=utf-8", std::move(text));
}

ApiResponse json_response(std::uint16_t status, const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // while an answer is being built.
  return make_response(status, "application/json",
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ApiResponse add_header(ApiResponse response, std::string name, std::string value) {
  // Appends without looking for an existing header of the same name.
  response.extra_headers.emplace_back(std::move(name), std::move(value));
  return response;
}

ApiResponse error_body(bool json, std::uint16_t status, std::string_view message) {
  if (json) return json_response(status, nlohmann::json{{"error", std::string(message)}});
  return text_response(status, std::string(message));
}

ApiResponse error_response(const ApiRequest& request, std::uint16_t status,
                           std::string_view message) {
  request.event->set_error(std::string(message));
  return error_body(wants_json(request), status, message);
}

ApiResponse field_error_response(const ApiRequest& request, std::uint16_t status,
                                 std::string_view message, std::string_view field) {
  // The field name goes to the log in both cases, but to the caller only in the JSON form.
  request.event->set_error(fmt::format("{}: {}", field, message));
  if (wants_json(request))
    return json_response(
        status, nlohmann::json{{"error", std::string(message)}, {"field", std::string(field)}});
  return text_response(status, std::string(message));
}

bool is_valid_key(std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    // Counts code points, not bytes: 128 two-byte letters (256 bytes) pass. Testing inside the
    // loop stops a long text at its 129th character.
    if (++count > 128) return false;
    if (c != U'-' && c != U'_' && !is_letter_or_number(c)) return false;
  }
  return count >= 1;
}

std::expected<std::optional<std::string>, ApiResponse> requested_key(
    const ApiRequest& request, std::optional<std::string_view> path_key) {
  // The header beats the path, and a malformed header is an error even when the path names a key.
  if (auto header = bellcry_header(request, "Config-ID")) {
    if (!is_valid_key(*header))
      return std::unexpected(
          error_response(request, 400, "The X-Bellcry-Config-ID header provided is invalid"));
    return header;
  }
  if (path_key) return std::string(*path_key);
  return std::nullopt;
}

std::expected<std::string, ApiResponse> resolve_key(const ApiRequest& request,
                                                    std::optional<std::string_view> path_key) {
  auto key = requested_key(request, path_key);
  if (!key) return std::unexpected(std::move(key.error()));
  // The first star reaches the optional inside the expected, the second the string itself.
  if (*key) return std::move(**key);
  return std::unexpected(error_response(
      request, 400, "A configuration ID is required (URL path or X-Bellcry-Config-ID header)"));
}

std::optional<BasicCredentials> parse_basic_auth(std::string_view header) {
  const std::string_view t = trim_text(header);
  // 6 is the length of "basic ". The header is already trimmed, so a bare "Basic " has shrunk to
  // five characters and is refused.
  if (t.size() < 6 || !utf8::istarts_with(t, "basic ")) return std::nullopt;
  auto bytes = base64_decode(trim_text(t.substr(6)));
  if (!bytes) return std::nullopt;
  const std::string text = decode_header_text(*bytes);
  // Only the first colon separates, so a password may contain colons. The user name is trimmed,
  // the password is kept as sent: " bob :a:b" gives "bob" and "a:b".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{std::string(trim_text(std::string_view(text).substr(0, colon))),
                          text.substr(colon + 1)};
}

QueryPairs split_form_pairs(std::string_view text) {
  QueryPairs pairs;
  std::size_t start = 0;
  // The last segment sets start to size + 1, which ends the loop. Empty text or a trailing "&"
  // costs one more pass with an empty segment, which is skipped: "a=1&&b&" gives (a, 1) and (b,
  // "").
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=b=c" gives a the value "b=c".
    const auto eq = segment.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(segment), std::string());
    } else {
      pairs.emplace_back(form_decode(segment.substr(0, eq)), form_decode(segment.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string quoted_realm(std::string_view realm) {
  std::string out = "\"";
  for (char c : realm) {
    // A bare quote would end the quoted string early and a bare backslash would swallow the next
    // character, so both get a backslash.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ApiResponse unauthorized_response(const ServerState& state, const ApiRequest& request,
                                  std::string_view key) {
  // check_key_access leaves this note only after the login was verified, so it must run first; a
  // caller with wrong credentials gets the 401 and does not learn that the key is disabled. A note
  // about another key is ignored.
  if (auto disabled = request.disabled_key->get(); disabled && *disabled == key)
    return error_response(request, 403, "This configuration has been disabled by an administrator");
  // The key is part of the realm, so clients keep the credentials of different keys apart.
  return add_header(
      error_response(request, 401, "Access Denied"), "WWW-Authenticate",
      fmt::format("Basic realm={}", quoted_realm(fmt::format("{}: {}", state.realm, key))));
}

Asset server_asset(const ServerState& state, bool with_storage) {
  Asset asset = default_asset();
  asset.storage_uid_length = static_cast<unsigned>(state.storage_uid_length);
  asset.storage_mode = state.storage_mode;
  switch (state.emojis) {
    case EmojiChoice::PerUrl:
      // Unset is a third state, distinct from false: the server imposes no choice.
      asset.interpret_emojis.reset();
      break;
    case EmojiChoice::Always:
      asset.interpret_emojis = true;
      break;
    case EmojiChoice::Never:
      asset.interpret_emojis = false;
      break;
  }
  asset.http_redirects = state.http_redirects;
  // The path is cleared explicitly, so one that default_asset may have set does not survive when
  // storage is unwanted or not configured.
  if (with_storage && state.storage_dir)
    asset.storage_path = *state.storage_dir;
  else
    asset.storage_path.reset();
  return asset;
}

}  // namespace tidewing::app::serve
