// The outgoing HTTP request record every service builds, and the response the client returns.
// Builders take the request by value and hand it back, so calls chain; none of them fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json_text.hpp"  // BODY_TEXT_PLACEHOLDER

namespace tidewing {

// Immutable bytes shared between owners (an attachment's data, a request body).
using SharedBytes = std::shared_ptr<const std::string>;

inline SharedBytes make_shared_bytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

class FetchPolicy;

// What the reply bodies of one run may hold at once, in bytes: the HTTP client takes every body
// byte it keeps from it and gives them back when the body has been handed over.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::uint64_t bytes) : left_(bytes), size_(bytes) {}
  // False, taking nothing, when fewer than `bytes` are left.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_;
  std::uint64_t size_;
};

// A run's replies hold at most this much at once.
inline constexpr std::uint64_t kRunReplyBudget = 64 * 1024 * 1024;
// What a kind that looks only at the status keeps of a reply: room for its error text.
inline constexpr std::uint64_t kStatusReplyKeep = 4096;

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

enum class HttpMethod : std::uint8_t {
  Get = 0,
  Post = 1,
  Put = 2,
  Patch = 3,
  Delete = 4,
  Head = 5,
  Options = 6,
  Update = 7,
};

// The request-line text of a method ("GET", ..., "UPDATE").
std::string_view method_text(HttpMethod method);

struct OutgoingRequest {
  std::string url;
  HeaderList headers;
  Duration connect_timeout = std::chrono::seconds(5);
  Duration read_timeout = std::chrono::seconds(30);
  SharedBytes body;                             // null means empty
  std::uint64_t body_limit = 16 * 1024 * 1024;  // 0: no limit
  // The bytes of the body the caller uses (0: all of it, up to body_limit). A longer body is
  // cut to them and not read further: the connection is closed instead.
  std::uint64_t body_keep = 0;
  bool verify_tls = true;
  bool follow_redirects = true;
  HttpMethod method = HttpMethod::Get;
  // When set, every hop of the request and every address it connects to must pass it
  // (http/address.hpp).
  std::shared_ptr<const FetchPolicy> fetch_policy;
  // When set, the body is read within it (ReplyBudget).
  std::shared_ptr<ReplyBudget> reply_budget;

  std::string_view body_view() const { return body ? std::string_view(*body) : std::string_view(); }
};

struct HttpResponse {
  HeaderList headers;  // names lower-cased, values trimmed, in received order
  std::string body;
  std::uint16_t status = 0;
};

// Header names compare with only A-Z folded.
bool header_name_equals(std::string_view a, std::string_view b);

OutgoingRequest new_request(HttpMethod method, std::string_view url);
OutgoingRequest append_header(OutgoingRequest request, std::string_view name,
                              std::string_view value);
OutgoingRequest set_header(OutgoingRequest request, std::string_view name, std::string_view value);
OutgoingRequest set_headers(OutgoingRequest request, const HeaderList& pairs);
std::optional<std::string> header_lookup(const OutgoingRequest& request, std::string_view name);

OutgoingRequest set_body(OutgoingRequest request, std::string body,
                         std::optional<std::string_view> content_type = std::nullopt);
OutgoingRequest set_body(OutgoingRequest request, SharedBytes body,
                         std::optional<std::string_view> content_type = std::nullopt);
OutgoingRequest set_body_bytes(OutgoingRequest request, SharedBytes bytes);
// A copy of the request with a body of its own.
OutgoingRequest clone_request(const OutgoingRequest& request);

std::string encode_form_pairs(const HeaderList& pairs);
OutgoingRequest form_body(OutgoingRequest request, const HeaderList& pairs);
OutgoingRequest add_query(OutgoingRequest request, const HeaderList& pairs);

OutgoingRequest basic_auth(OutgoingRequest request, std::string_view user,
                           std::optional<std::string_view> password);
OutgoingRequest bearer_auth(OutgoingRequest request, std::string_view token);

std::uint64_t json_size_estimate(const nlohmann::json& value);
OutgoingRequest json_value_body(OutgoingRequest request, const nlohmann::json& value);
// As json_value_body, with every string value equal to BODY_TEXT_PLACEHOLDER written as `text`.
OutgoingRequest json_body(OutgoingRequest request, const nlohmann::json& value,
                          std::string_view text);

// What new_json_request needs of a token-authenticated account.
struct JsonAccount {
  std::string access_token;
  std::string user_agent;
};
OutgoingRequest new_json_request(const JsonAccount& account, std::string_view url,
                                 const nlohmann::json& value);

}  // namespace tidewing
