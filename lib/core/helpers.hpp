// Small operations many services share: parameters that name a file or a URL, PEM bodies, API
// host and status checks, pair lists, attachment names, a few text filters, and plan builders.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/plan.hpp"
#include "core/trust.hpp"
#include "core/url.hpp"
#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {

struct Attachment;

// Whether a target of this trust may touch a local file its URL names: a `Local` target any
// file, a `Remote` one only files inside its own storage folder (absolute paths that stay
// there once "." and ".." are resolved). Every file a service reads or writes goes through it.
bool local_file_allowed(SettingsTrust trust, const StoreHandle& store,
                        const std::filesystem::path& path);
bool local_file_allowed(const SendContext& context, const std::filesystem::path& path);
// The platform's file operation when `local_file_allowed`; else a probe finds nothing and
// every other operation fails as a file that cannot be opened does.
Task<Result<FileOutcome>> guarded_file_operation(SettingsTrust trust, const StoreHandle& store,
                                                 Platform& platform, const FileOp& operation);

// A value naming a local file: a text without schema (trimmed), or a file:// URL's path
// (before "?" or "#", percent-decoded). None for other schemas and empty values.
std::optional<std::string> path_of_value(std::string_view value);
// The local_resources answer for such a value: probe and read of its file, or nothing (also
// when the target may not read it).
std::vector<FileOp> value_or_file_text(const SendContext& context, std::string_view value);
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

// (label, decoded body) of the first PEM block.
std::optional<std::pair<std::string, std::string>> pem_body(std::string_view text);

// The base URL from the URL's `host` query key, or `default_base` without one.
Result<std::string> api_host_check(const ParsedUrl& url, std::string_view default_base);
std::optional<nlohmann::json> response_json_object(const HttpResponse& response);
// A JSON value as text: a string unchanged, null as "", anything else as its compact JSON text.
std::string json_value_text(const nlohmann::json& value);

std::string unescape_punctuation(std::string_view text);
// The text when it holds more than white space (kept as written); none otherwise.
std::optional<std::string> nonblank_text(std::optional<std::string> text);
// None when the text holds CR "*" LF; else "&", "<", ">" escaped.
std::optional<std::string> escape_html_newlines(std::string_view text);
// The name, or "file{index+1:03}.{extension}".
std::string attachment_file_name(const Attachment& attachment, std::size_t index,
                                 std::string_view extension);
QueryPairs decode_pairs(const QueryPairs& pairs);

using PairList = std::vector<std::pair<std::string_view, std::string>>;
void set_pair(PairList& pairs, std::string_view key, std::string value);
using WidePairList = std::vector<std::pair<std::string, std::optional<std::string>>>;
void set_pair_wide(WidePairList& pairs, std::string_view key, std::optional<std::string> value);

OutgoingRequest clone_request(const OutgoingRequest& request);
// One labelled step per target text, built by `build`.
std::vector<PlanStep> labelled_target_steps(
    std::span<const std::string> targets, const std::function<PlanStep(const std::string&)>& build);
bool attachment_not_delivered(const SendContext& context, std::size_t index,
                              std::string_view target);
// False for "cache", "mime", "name", "verify" and keys starting with "+", "-" or ":".
bool attachment_query_key(std::string_view key);

}  // namespace tidewing
