// The one request shape the single-request chat services share: a POST with the User-Agent,
// a query, further headers, the user's own headers, optional Basic authorisation, and a JSON
// object (whose BODY_TEXT_PLACEHOLDER string becomes the message text), form pairs or the
// text itself as the body, answered with one of a fixed list of statuses. The services
// describe their request as this data, so none of them builds the request itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/plan.hpp"
#include "http/request.hpp"

namespace tidewing::services {

inline constexpr std::uint16_t kAccept200[] = {200};
inline constexpr std::uint16_t kAccept200Or201[] = {200, 201};
inline constexpr std::uint16_t kAccept200Or204[] = {200, 204};

// The message text as the whole body, with no content type.
struct PlainTextBody {};
// Form pairs, form-encoded in order.
struct FormPairs {
  HeaderList pairs;
};

struct BasicCredentials {
  std::string user{};
  std::string password{};
};

struct ChatPost {
  std::string url{};
  HeaderList query{};        // appended to the URL, in order
  HeaderList headers{};      // appended after the User-Agent, in order
  HeaderList set_headers{};  // then each replaces the headers of its name (the "+" arguments)
  std::optional<BasicCredentials> basic{};
  std::variant<nlohmann::json, FormPairs, PlainTextBody> body{};
  std::span<const std::uint16_t> accepted = kAccept200;  // a static list; empty: any 2xx
  bool json_value = false;  // the JSON object as it is, with no placeholder to fill
};

// The request of `post`, with `text` where the body holds the message text.
OutgoingRequest chat_post_request(const ChatPost& post, std::string_view text,
                                  const SendContext& context);
PlanStep chat_post_step(const ChatPost& post, std::string_view text, const SendContext& context);

// A JSON string holding the placeholder, where the message text goes.
inline nlohmann::json body_text_slot() { return std::string(BODY_TEXT_PLACEHOLDER); }
// [("name", "value"), ...]: the debug form of the user's header pairs.
std::string debug_header_pairs(const HeaderList& pairs);
// A text, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);

}  // namespace tidewing::services
