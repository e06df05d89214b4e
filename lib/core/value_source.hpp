// Parameters whose value is either the text itself, a local file that holds it, or an
// http(s) URL to fetch it from: what a service asks the engine to load for such a value, and
// the text once loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {

struct SendContext;

// A value naming a local file: a text without schema (trimmed), or a file:// URL's path
// (before "?" or "#", percent-decoded). None for other schemas and empty values.
std::optional<std::string> path_of_value(std::string_view value);
// The local_resources answer for such a value: probe and read of its file, read no further
// than `size_limit` (0: whole), or nothing (also when the target may not read it).
std::vector<FileOp> value_or_file_text(const SendContext& context, std::string_view value,
                                       std::uint64_t size_limit = 0);
// The remote_fetches answer: one GET for an http(s) value, with the send context's agent.
std::vector<OutgoingRequest> fetch_value_request(const SendContext& context,
                                                 std::string_view value);
std::vector<OutgoingRequest> fetch_value_request(const SendContext& context,
                                                 std::span<const std::string> values);
// The value's text from the preloaded file or the fetched body, or the reason it is missing
// ("could not be accessed" for a file the target may not read).
std::expected<std::string, std::string_view> value_or_file(const SendContext& context,
                                                           std::string_view value,
                                                           std::uint64_t size_limit);

}  // namespace tidewing
