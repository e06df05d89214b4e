// Pieces the messenger kinds share: the URL rows they describe alike, the non-blank check of
// tokens and names, the token taken from the query or the host, host names inside native-URL
// patterns, and the request step of a fixed list of accepted statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/dialect.hpp"
#include "convert/format.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

inline constexpr std::string_view kMessengerTargetSets[] = {"targets"};
inline constexpr std::string_view kMessengerTokenSets[] = {"token"};

inline constexpr ArgSpec kMessengerHostArg = {
    .key = "host", .name = "Hostname", .type = ArgType::String, .required = true};
inline constexpr ArgSpec kMessengerPortArg = {
    .key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535};
inline constexpr ArgSpec kMessengerPhoneArg = {.key = "target_phone",
                                               .name = "Target Phone No",
                                               .type = ArgType::String,
                                               .pattern = R"(^[0-9\s)(+-]+$)",
                                               .prefix = "+"};
inline constexpr ArgSpec kMessengerToArg = {
    .key = "to", .type = ArgType::String, .sets = kMessengerTargetSets};
inline constexpr ArgSpec kMessengerTokenArg = {
    .key = "token", .type = ArgType::String, .sets = kMessengerTokenSets};

// The value trimmed when it holds at least one character that is not white space.
std::optional<std::string> nonblank_check(std::string_view value);

// The decoded query argument `key` (with the record's aliases), else the decoded host.
std::string arg_or_host(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);
// The decoded query value of exactly `key`, else the decoded host.
std::string query_or_host(const ParsedUrl& url, std::string_view key);

// The items of the path, then the items of a non-empty "to" query value.
std::vector<std::string> path_and_to_items(const ParsedUrl& url);

// A host name as a pattern that matches it literally ("open\.example\.com").
std::string host_pattern(std::string_view host);

// POST `request`; exactly the listed statuses are a delivery.
PlanStep status_list_step(OutgoingRequest request, std::span<const std::uint16_t> statuses);

// The bot-hook post of Feishu and Lark: {"content": {"text": text}, "msg_type": "text"} to `url`,
// any 200 a delivery.
PlanStep bot_hook_text_step(const SendContext& context, std::string_view url,
                            std::string_view text);

// A Markdown body rendered in `dialect`; none for other formats (the core's conversion stands).
std::optional<std::string> markdown_in_dialect(std::string_view body, BodyFormat format,
                                               const Dialect& dialect);

// The title, a line feed and the body; the body alone without a title.
std::string title_and_body(std::string_view title, std::string_view body);

}  // namespace tidewing::services
