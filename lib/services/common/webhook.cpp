/*
 * Builds and sends the single request of the generic webhook kinds. parse_webhook_endpoint checks
 * host and port, then collects URL, method, credentials and extra headers into a WebhookEndpoint.
 * webhook_request later turns that endpoint into a request, to which the kind can add its body,
 * and webhook_send adds the login and wraps it as a plan step. Debug output goes through
 * webhook_debug_fields, which masks the password.
 */
#include "services/common/webhook.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "http/response.hpp"

namespace tidewing::services {

namespace common_webhook {

// http_method_from_text searches this list, so a method that is absent here cannot be chosen from
// a URL.
constexpr HttpMethod kAllMethods[] = {HttpMethod::Get,     HttpMethod::Post,   HttpMethod::Put,
                                      HttpMethod::Patch,   HttpMethod::Delete, HttpMethod::Head,
                                      HttpMethod::Options, HttpMethod::Update};

// The path as written in the URL text, from the first "/" after the host up to "?" or "#".
std::string written_path(const ParsedUrl& url) {
  // Reads the raw URL text instead of the parsed fullpath, and removes tabs and line breaks before
  // normalising. An empty result tells webhook_request_url to fall back to fullpath.
  const auto parts = match_url_parts(url.url_text);
  if (!parts || !parts->path) return {};
  std::string path(trim_text(split_url_tail(*parts->path).second));
  std::erase_if(path, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  return normalize_url_path(path, url.url_text, false);
}

PlanStep accept_any_2xx(Result<HttpResponse> sent) { return step_from_result(check_success(sent)); }

}  // namespace common_webhook

std::optional<HttpMethod> http_method_from_text(std::string_view text) {
  // Trimming and upper-casing make " get " equal to "GET"; the whole word has to match, not a
  // prefix.
  const std::string upper = utf8::to_ascii_upper(trim_text(text));
  for (const HttpMethod method : common_webhook::kAllMethods)
    if (method_text(method) == upper) return method;
  return std::nullopt;
}

std::string_view http_method_debug_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "Get";
    case HttpMethod::Post:
      return "Post";
    case HttpMethod::Put:
      return "Put";
    case HttpMethod::Patch:
      return "Patch";
    case HttpMethod::Delete:
      return "Delete";
    case HttpMethod::Head:
      return "Head";
    case HttpMethod::Options:
      return "Options";
    case HttpMethod::Update:
      return "Update";
  }
  // Reached just for a value outside the enumerators; the switch has no default label, which lets
  // a compiler point out a new method that lacks a case.
  return "Post";
}

std::string webhook_request_url(const ParsedUrl& url) {
  std::string out = url.secure ? "https://" : "http://";
  out += percent_decode(url.host);
  if (url.port) out += fmt::format(":{}", *url.port);
  std::string path = common_webhook::written_path(url);
  if (path.empty() && url.fullpath) path = *url.fullpath;
  out += path;
  return out;
}

Result<HttpMethod> webhook_method(const ServiceDetails& details, const ParsedUrl& url) {
  const auto raw = arg_raw(details, url, "method");
  if (!raw || raw->empty()) return HttpMethod::Post;
  // Decoded before matching, so a percent-encoded method name works too, and the error quotes the
  // decoded form.
  const std::string decoded = percent_decode(*raw);
  if (const auto method = http_method_from_text(decoded)) return *method;
  return std::unexpected(
      NotifyError::config(details.name, fmt::format("invalid method {}", decoded)));
}

Result<WebhookEndpoint> parse_webhook_endpoint(const ServiceDetails& details,
                                               const ParsedUrl& url) {
  // Runs before the request URL is assembled, as webhook_request_url appends host and port without
  // checking them.
  if (auto checked = host_port_check(url, details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  auto method = webhook_method(details, url);
  if (!method) return std::unexpected(std::move(method.error()));
  WebhookEndpoint endpoint;
  endpoint.url = webhook_request_url(url);
  endpoint.method = *method;
  if (url.user) endpoint.user = percent_decode(*url.user);
  if (url.password) endpoint.password = Secret(percent_decode(*url.password));
  endpoint.headers = url.plus_pairs;
  return endpoint;
}

OutgoingRequest webhook_request(const WebhookEndpoint& endpoint, const SendContext& context,
                                std::optional<std::string_view> content_type) {
  OutgoingRequest request = new_request(endpoint.method, endpoint.url);
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  if (content_type) request = append_header(std::move(request), "Content-Type", *content_type);
  return set_headers(std::move(request), endpoint.headers);
}

PlanStep webhook_send(const WebhookEndpoint& endpoint, OutgoingRequest request) {
  // A password without a user sends no authentication. A user without a password passes none,
  // which stays distinct from an empty password.
  if (endpoint.user) {
    std::optional<std::string_view> password;
    if (endpoint.password) password = endpoint.password->expose();
    request = basic_auth(std::move(request), *endpoint.user, password);
  }
  return PlanStep::request(status_only(std::move(request)), common_webhook::accept_any_2xx);
}

std::string debug_pairs(const HeaderList& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    out += debug_quote(pairs[i].first);
    out += ", ";
    out += debug_quote(pairs[i].second);
    out += ')';
  }
  out += ']';
  return out;
}

DebugStruct& webhook_debug_fields(DebugStruct& out, const WebhookEndpoint& endpoint) {
  // The password appears as a fixed mark that reveals just whether one is set.
  out.field("url", endpoint.url)
      .raw("method", http_method_debug_name(endpoint.method))
      .field("user", endpoint.user)
      .raw("password", endpoint.password ? "Some(\"***\")" : "None")
      .raw("headers", debug_pairs(endpoint.headers));
  return out;
}

}  // namespace tidewing::services
