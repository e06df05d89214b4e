// What the generic webhook kinds (json, xml, form) share: the URL templates, tokens and query
// parameters of their records, the request URL and method taken from a service URL, the
// endpoint fields every one of them keeps, and the frame of their one request (User-Agent,
// content type, the user's "+" headers, Basic authentication, any 2xx accepted).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "core/service.hpp"
#include "core/url.hpp"
#include "http/request.hpp"

namespace tidewing::services {

inline constexpr std::string_view kWebhookTemplates[] = {
    "{schema}://{host}",
    "{schema}://{host}:{port}",
    "{schema}://{user}@{host}",
    "{schema}://{user}@{host}:{port}",
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}:{port}",
};

inline constexpr std::array<ArgSpec, 4> kWebhookTokens = {{
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "user", .name = "Username", .type = ArgType::String},
}};

inline constexpr std::string_view kWebhookMethods[] = {"POST", "GET",   "DELETE", "PUT",
                                                       "HEAD", "PATCH", "UPDATE", "OPTIONS"};

// The query parameters of every webhook kind. The three prefixed ones are not single
// arguments: the URL parser gathers every key that begins with the prefix into a list.
inline constexpr std::array<ArgSpec, 4> kWebhookParams = {{
    {.key = "method",
     .name = "Fetch Method",
     .type = ArgType::Choice,
     .default_value = "POST",
     .values = kWebhookMethods},
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
    {.key = "params", .name = "GET Params", .type = ArgType::String, .prefix = "-"},
    {.key = "payload", .name = "Payload Extras", .type = ArgType::String, .prefix = ":"},
}};

// The method named by `text`, trimmed and in any case; none for anything else.
std::optional<HttpMethod> http_method_from_text(std::string_view text);
// The debug name of a method: "Get", "Post", ..., "Update".
std::string_view http_method_debug_name(HttpMethod method);

// "http" or "https" (secure schema), the decoded host, the port when the URL names one and
// the normalised path. The service URL's query is never carried over.
std::string webhook_request_url(const ParsedUrl& url);
// The `method` argument: POST when absent or empty, else the decoded value read by
// http_method_from_text; "invalid method {}" under the record's name when none matches.
Result<HttpMethod> webhook_method(const ServiceDetails& details, const ParsedUrl& url);

// Where and how a webhook kind sends its one request.
struct WebhookEndpoint {
  std::string url;
  HttpMethod method = HttpMethod::Post;
  std::optional<std::string> user;
  std::optional<Secret> password;
  HeaderList headers;  // the "+" list, in URL order
};

// The host and port checked, then url, method, user and password (decoded) and headers.
Result<WebhookEndpoint> parse_webhook_endpoint(const ServiceDetails& details, const ParsedUrl& url);

// The endpoint's method and URL with the context's User-Agent, the content type when given,
// then the user's headers (each replaces every header of its name, so a "+Content-Type"
// entry wins over the kind's own).
OutgoingRequest webhook_request(const WebhookEndpoint& endpoint, const SendContext& context,
                                std::optional<std::string_view> content_type);
// Basic authentication when the endpoint has a user (replacing any Authorization header),
// then the request as a step that accepts any 2xx status.
PlanStep webhook_send(const WebhookEndpoint& endpoint, OutgoingRequest request);

// The endpoint's fields in their debug order (url, method, user, password, headers).
DebugStruct& webhook_debug_fields(DebugStruct& out, const WebhookEndpoint& endpoint);
// A pair list in debug form: [("name", "value"), ...].
std::string debug_pairs(const HeaderList& pairs);

}  // namespace tidewing::services
