// Pieces the alerting services share: the digest that ties the events of one incident
// together when the URL gives no key of its own, and the alert sender that creates alerts per
// batch of responders, keeps their request ids in the target's store and closes,
// acknowledges, annotates or deletes them later.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "http/request.hpp"

namespace tidewing::services {

// The lower-case hex SHA-256 of the body's first line (up to the first line feed), trimmed.
std::string first_line_digest(std::string_view body);
// The lower-case hex SHA-256 of the prepared title, or of the body's first line when the
// title is empty; the text hashed is trimmed either way.
std::string title_or_first_line_digest(const PreparedMessage& message);

// The index of the first word that begins with `value` (case matters; an empty value picks
// the first word), or none.
std::optional<std::size_t> first_word_starting_with(std::span<const std::string_view> words,
                                                    std::string_view value);

// What a service hands to the alert sender.
struct AlertSend {
  HeaderList headers;            // for every request, in order
  std::string alert_key_source;  // the store key of the alert list derives from it
  std::vector<std::pair<std::size_t, std::optional<nlohmann::json>>>
      batches;            // (start, responders)
  std::string body_text;  // put where the template holds the body placeholder
  nlohmann::json template_body;
  std::string service_name;
  std::string url;     // the alerts endpoint
  std::string action;  // new, close, delete, acknowledge or note
  std::uint64_t delivery_id = 0;
};

// The store key of an alert list: the first 10 hex characters of the SHA-1 of the source.
std::string alert_list_key(std::string_view key_source);
// The alert list lives 60 days from its last write.
inline constexpr std::chrono::seconds kAlertListLifetime{5'184'000};

PlanStep send_alert_request(const AlertSend& alert, const SendContext& context);
OutgoingRequest build_alert_request(const AlertSend& alert, HttpMethod method, std::string url,
                                    const nlohmann::json& template_body);
// The reply's "requestId" (null when absent), or the error the reply stands for.
Result<nlohmann::json> read_alert_reply(std::string_view service_name,
                                        const Result<HttpResponse>& sent);

// Basic authorisation with a password; without one the user text as a bearer token.
OutgoingRequest apply_token_or_basic_auth(std::string_view user,
                                          const std::optional<std::string>& password,
                                          OutgoingRequest request);

}  // namespace tidewing::services
