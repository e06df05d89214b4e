// The request and answer records of the HTTP API and the small operations every endpoint
// shares: header lookup, the JSON-or-text decision, body hand-over, answer builders and error
// answers, the key rule, Basic credentials, form pairs, the 401/403 answer and the Asset of a
// request's notifications. Also the per-request RequestEvent that the layers and the handler
// fill and the request log prints.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asset.hpp"
#include "http/request.hpp"

namespace tidewing::app::serve {

struct ServerState;
struct StreamBody;

// The caller's role: authentication off, the administrator, the key's own user, anyone else.
enum class Role : std::uint8_t { AuthOff = 0, Admin = 1, KeyUser = 2, Other = 3 };

// Whom a route's authentication layer lets through while authentication is required. The
// administrator always passes; a caller that passes on a key is judged by the key's own check
// in the handler.
enum class Gate : std::uint8_t {
  Open,      // everyone: the keyed routes, whose key decides
  ConfigId,  // a request that names a key in X-Bellcry-Config-ID
  Admin,     // the administrator alone
};

// A route's name, which the request log and the metrics show, and its gate.
struct View {
  std::string name;
  Gate gate = Gate::Open;
  bool operator==(const View&) const = default;
};

// What one request recorded for its log line; every field is written under the lock.
class RequestEvent {
 public:
  struct Fields {
    std::optional<View> view;
    Role role = Role::AuthOff;
    std::string key;
    std::optional<std::string> error;
    std::uint64_t services = 0;
    std::uint64_t failed = 0;
    bool stream = false;
    std::vector<std::string> details;
  };

  void set_view_and_role(View view, Role role);
  Role role() const;
  // The key check raises the role when the key's own login admitted the caller.
  void set_role(Role role);
  void set_key(std::string key);
  void set_error(std::string error);
  void set_counts(std::uint64_t services, std::uint64_t failed);
  void set_stream(bool stream);
  void add_detail(std::string detail);
  Fields snapshot() const;

 private:
  mutable std::mutex mutex_;
  Fields fields_;
};

// A text cell behind its own lock (the body, the disabled-key note).
class LockedText {
 public:
  void set(std::string text);
  std::string take();
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  HeaderList headers;  // lower-case names, values through decode_header_text
  QueryPairs query;    // decoded, in query order
  std::string client_ip;
  std::shared_ptr<LockedText> body = std::make_shared<LockedText>();
  std::shared_ptr<RequestEvent> event = std::make_shared<RequestEvent>();
  std::shared_ptr<LockedText> disabled_key = std::make_shared<LockedText>();
};

struct ApiResponse {
  std::string content_type;
  HeaderList extra_headers;
  std::string body;
  std::uint16_t status = 200;
  // Set for a live stream: the body is written from it as it comes, `body` is not used.
  std::shared_ptr<StreamBody> stream;
};

// Header bytes as text: UTF-8 when valid, else every byte one ISO-8859-1 character.
std::string decode_header_text(std::string_view bytes);

std::optional<std::string> header_value(const ApiRequest& request, std::string_view name);
std::optional<std::string> bellcry_header(const ApiRequest& request, std::string_view suffix);
std::string take_body(const ApiRequest& request);
std::string content_type_essence(const ApiRequest& request);
bool is_json_media_type(std::string_view text);
bool is_json_request(const ApiRequest& request);
// The JSON preference rule over an Accept value and a content type.
bool json_preferred(std::string_view accept, std::string_view content_type);
bool wants_json(const ApiRequest& request);
// For layers that answer before a request is read: the first raw `accept` and `content-type`
// values; a value with bytes other than tab and printable ASCII counts as missing.
bool headers_want_json(std::optional<std::string_view> accept,
                       std::optional<std::string_view> content_type);
Role request_role(const ApiRequest& request);
// The value of the first query pair whose name is exactly `name`.
std::optional<std::string> api_query_value(const ApiRequest& request, std::string_view name);

ApiResponse make_response(std::uint16_t status, std::string content_type, std::string body);
ApiResponse text_response(std::uint16_t status, std::string text);
ApiResponse json_response(std::uint16_t status, const nlohmann::json& value);
ApiResponse add_header(ApiResponse response, std::string name, std::string value);
ApiResponse error_body(bool json, std::uint16_t status, std::string_view message);
ApiResponse error_response(const ApiRequest& request, std::uint16_t status,
                           std::string_view message);
ApiResponse field_error_response(const ApiRequest& request, std::uint16_t status,
                                 std::string_view message, std::string_view field);

// 1 to 128 characters, each a Unicode letter or number (general category L or N), "-" or "_".
bool is_valid_key(std::string_view text);
// The key a request names: its X-Bellcry-Config-ID header when it has one (400 when that
// breaks the key rule), else the key of its path, if any.
std::expected<std::optional<std::string>, ApiResponse> requested_key(
    const ApiRequest& request, std::optional<std::string_view> path_key);
// The same where a key is required: 400 when the request names none.
std::expected<std::string, ApiResponse> resolve_key(const ApiRequest& request,
                                                    std::optional<std::string_view> path_key);

struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> parse_basic_auth(std::string_view header);
QueryPairs split_form_pairs(std::string_view text);

// `realm` in a quoted string of a header value.
std::string quoted_realm(std::string_view realm);
ApiResponse unauthorized_response(const ServerState& state, const ApiRequest& request,
                                  std::string_view key);
Asset server_asset(const ServerState& state, bool with_storage);

}  // namespace tidewing::app::serve
