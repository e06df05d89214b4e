/*
 * Builds outgoing HTTP requests in a chain: a builder takes the record by value, changes its URL,
 * headers or body and hands it back. The form and JSON body builders store serialised text as
 * shared immutable bytes and add a Content-Type when the request has none, so one set earlier in
 * the chain stays. ReplyBudget's counter is atomic, so several threads can draw on it.
 */
#include "http/request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace tidewing {

// A value outside the enumerators, possible through a cast, falls past the switch and becomes GET.
std::string_view method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Options:
      return "OPTIONS";
    case HttpMethod::Update:
      return "UPDATE";
  }
  return "GET";
}

// A failed exchange reloads `left`, so the size test runs again on the fresh count and the
// subtraction cannot wrap. With 100 left and two threads taking 60 each, one succeeds and the
// other sees 40 and returns false.
bool ReplyBudget::take(std::uint64_t bytes) {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

bool header_name_equals(std::string_view a, std::string_view b) { return utf8::iequals(a, b); }

OutgoingRequest new_request(HttpMethod method, std::string_view url) {
  OutgoingRequest request;
  request.url = std::string(url);
  request.method = method;
  return request;
}

OutgoingRequest append_header(OutgoingRequest request, std::string_view name,
                              std::string_view value) {
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

// Each entry with this name goes, whatever its case, and the new one lands at the end of the list.
// `name` and `value` must not view into the request's own headers, since the erase can free that
// text before it is copied.
OutgoingRequest set_header(OutgoingRequest request, std::string_view name, std::string_view value) {
  std::erase_if(request.headers,
                [&](const Header& h) { return header_name_equals(h.first, name); });
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

// Pairs apply in order, so of two that share a name the later one stays: A=1 then a=2 leaves a=2.
OutgoingRequest set_headers(OutgoingRequest request, const HeaderList& pairs) {
  for (const auto& [name, value] : pairs) request = set_header(std::move(request), name, value);
  return request;
}

std::optional<std::string> header_lookup(const OutgoingRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (header_name_equals(n, name)) return v;
  return std::nullopt;
}

OutgoingRequest set_body(OutgoingRequest request, std::string body,
                         std::optional<std::string_view> content_type) {
  return set_body(std::move(request), make_shared_bytes(std::move(body)), content_type);
}

OutgoingRequest set_body(OutgoingRequest request, SharedBytes body,
                         std::optional<std::string_view> content_type) {
  request.body = std::move(body);
  if (content_type) request = set_header(std::move(request), "Content-Type", *content_type);
  return request;
}

OutgoingRequest set_body_bytes(OutgoingRequest request, SharedBytes bytes) {
  request.body = std::move(bytes);
  return request;
}

OutgoingRequest clone_request(const OutgoingRequest& request) {
  OutgoingRequest copy = request;
  // Copying the record shares the body pointer, so the bytes are duplicated here. The fetch policy
  // and reply budget stay shared, and both copies draw on the same budget.
  if (request.body) copy.body = make_shared_bytes(*request.body);
  return copy;
}

std::string encode_form_pairs(const HeaderList& pairs) {
  std::size_t room = 0;
  for (const auto& [name, value] : pairs) room += name.size() + value.size() + 2;
  std::string out;
  out.reserve(room);
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    percent_encode_into(out, name, {}, true);
    out += '=';
    percent_encode_into(out, value, {}, true);
  }
  return out;
}

OutgoingRequest form_body(OutgoingRequest request, const HeaderList& pairs) {
  request.body = make_shared_bytes(encode_form_pairs(pairs));
  if (!header_lookup(request, "content-type"))
    request =
        append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  return request;
}

OutgoingRequest add_query(OutgoingRequest request, const HeaderList& pairs) {
  if (pairs.empty()) return request;
  const std::string encoded = encode_form_pairs(pairs);
  // A fragment never reaches the server, so pairs written after it would be lost: they go in
  // front of it instead.
  std::string fragment;
  if (auto hash = request.url.find('#'); hash != std::string::npos) {
    fragment = request.url.substr(hash);
    request.url.erase(hash);
  }
  std::string& url = request.url;
  // With the fragment cut off, a '?' inside it cannot pass for the start of a query. Adding b=2 to
  // "/p?a=1#x" gives "/p?a=1&b=2#x"; a URL ending in '?' or '&' gets no second separator.
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (!url.empty() && url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  url += encoded;
  url += fragment;
  return request;
}

OutgoingRequest basic_auth(OutgoingRequest request, std::string_view user,
                           std::optional<std::string_view> password) {
  std::string credentials(user);
  // The colon is written even without a password: "user" alone is encoded as "user:", giving
  // "dXNlcjo=".
  credentials += ':';
  if (password) credentials += *password;
  return set_header(std::move(request), "Authorization", "Basic " + base64_encode(credentials));
}

OutgoingRequest bearer_auth(OutgoingRequest request, std::string_view token) {
  return set_header(std::move(request), "Authorization", "Bearer " + std::string(token));
}

// Counts string values only, going down through arrays and objects: {"a":"xyz","b":[1,"hi"]} gives
// 3 + 2 = 5. Keys, numbers, punctuation and escapes are left out, so the real text is longer.
std::uint64_t json_size_estimate(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  std::uint64_t sum = 0;
  if (value.is_array() || value.is_object())
    for (const auto& item : value) sum += json_size_estimate(item);
  return sum;
}

namespace {
std::string dump_compact(const nlohmann::json& value, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  try {
    // The strict handler throws on a string that is not valid UTF-8; the catch turns that into
    // empty text, so the builders still return a request.
    out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    out.clear();
  }
  return out;
}
}  // namespace

OutgoingRequest json_value_body(OutgoingRequest request, const nlohmann::json& value) {
  const std::uint64_t estimate = json_size_estimate(value);
  request.body = make_shared_bytes(dump_compact(value, estimate + estimate / 64 + 256));
  if (!header_lookup(request, "content-type"))
    request = append_header(std::move(request), "Content-Type", "application/json");
  return request;
}

OutgoingRequest json_body(OutgoingRequest request, const nlohmann::json& value,
                          std::string_view text) {
  request.body = make_shared_bytes(json_to_string(value, text));
  if (!header_lookup(request, "content-type"))
    request = append_header(std::move(request), "Content-Type", "application/json");
  return request;
}

OutgoingRequest new_json_request(const JsonAccount& account, std::string_view url,
                                 const nlohmann::json& value) {
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", account.user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = basic_auth(std::move(request), account.access_token, std::nullopt);
  // An empty object sends no body: the pointer stays null. A null value or an empty array is still
  // written out, as "null" or "[]".
  if (value.is_object() && value.empty()) return request;
  return set_body(std::move(request), dump_compact(value, 128));
}

}  // namespace tidewing
