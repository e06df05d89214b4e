// Pieces the messenger kinds share: the non-blank check of tokens and names, the token taken
// from the query or the host, host names inside native-URL patterns, and the request step of
// a fixed list of accepted statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "convert/dialect.hpp"
#include "convert/format.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

// The value trimmed when it holds at least one character that is not white space.
std::optional<std::string> nonblank_check(std::string_view value);

// The decoded query argument `key` (with the record's aliases), else the decoded host.
std::string arg_or_host(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);
// The decoded query value of exactly `key`, else the decoded host.
std::string query_or_host(const ParsedUrl& url, std::string_view key);

// A host name as a pattern that matches it literally ("open\.example\.com").
std::string host_pattern(std::string_view host);

// POST `request`; exactly the listed statuses are a delivery.
PlanStep status_list_step(OutgoingRequest request, std::span<const std::uint16_t> statuses);

// The bot-hook post of Feishu and Lark: {"content": {"text": text}, "msg_type": "text"} to `url`,
// any 200 a delivery.
PlanStep bot_hook_text_step(const SendContext& context, std::string_view url, std::string_view text);

// A Markdown body rendered in `dialect`; none for other formats (the core's conversion stands).
std::optional<std::string> markdown_in_dialect(std::string_view body, BodyFormat format,
                                               const Dialect& dialect);

// The title, a line feed and the body; the body alone without a title.
std::string title_and_body(std::string_view title, std::string_view body);

}  // namespace tidewing::services
