// The readers every service constructor uses for its query arguments (aliases and defaults
// from the record's ArgSpec descriptors), the readers of JSON response values, the
// service-details record of one descriptor, and the log-safe form of a service URL.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing {

// The raw query value of `key`, else of the first of its aliases present (the aliases of the
// first entry of `params` with that key). An empty value counts as present.
std::optional<std::string_view> arg_raw(const ServiceDetails& details, const ParsedUrl& url,
                                        std::string_view key);
// The default of the first descriptor with `key`, tokens before params; "" when none.
std::string_view arg_default(const ServiceDetails& details, std::string_view key);
// arg_raw percent-decoded; none when absent or empty.
std::optional<std::string> arg_decoded(const ServiceDetails& details, const ParsedUrl& url,
                                       std::string_view key);
// arg_decoded, else the default.
std::string arg_text(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);
// arg_raw read as an integer; none when absent, empty or not an integer.
std::optional<std::int64_t> arg_int_raw(const ServiceDetails& details, const ParsedUrl& url,
                                        std::string_view key);
// arg_int_raw, else the default read as an integer, else 0.
std::int64_t arg_int(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);
// A value that is no yes/no word reads as false.
bool arg_flag_or_false(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);
// A value that is no yes/no word reads as the default.
bool arg_flag(const ServiceDetails& details, const ParsedUrl& url, std::string_view key);

// null, false, 0 and empty texts, arrays and objects are false.
bool json_truthy(const nlohmann::json& value);
// A truthy scalar as text (texts as they are, others in compact JSON); else none.
std::optional<std::string> json_text_if_truthy(const nlohmann::json& value);
// An integer, a float truncated toward zero, or a text read as an integer; else none.
std::optional<std::int64_t> json_to_int(const nlohmann::json& value);

// The service-details record of one descriptor; only the members that count are written.
nlohmann::json arg_spec_json(const ArgSpec& spec);

// The log-safe form of a service URL: schema, host (or "***" when the kind's templates put a
// secret token there) and "/..."; never the user, password, path or query.
std::string redact_url(std::string_view text);
std::string redact_url_in(std::span<const ServiceDetails* const> table, std::string_view text);

}  // namespace tidewing
