// Service URLs: one parser splits every service, configuration-source and attachment URL into
// a ParsedUrl (schema, authority, path in three forms, query pairs in four lists and the
// general options every service URL accepts), plus the percent codecs and small URL helpers
// the service constructors share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/percent.hpp"
#include "convert/format.hpp"

namespace tidewing {

// What to do with a body longer than the service accepts.
enum class OverflowMode : std::uint8_t { Upstream = 0, Truncate = 1, Split = 2 };

// "upstream", "truncate" or "split" (trimmed, any case); anything else is none.
std::optional<OverflowMode> overflow_mode_from_name(std::string_view name);

using QueryPair = std::pair<std::string, std::string>;
using QueryPairs = std::vector<QueryPair>;

struct ParsedUrl {
  std::string schema = "unknown";       // trimmed, lower-cased
  std::string url_text;                 // exactly as given
  std::optional<std::string> user;      // raw (not percent-decoded)
  std::optional<std::string> password;  // raw
  std::string host;                     // raw; "" without an authority
  std::optional<std::uint16_t> port;
  std::optional<std::string> invalid_port;  // a number outside 0..65535, as written
  std::optional<std::string> fullpath;      // normalised path
  std::optional<std::string> path;          // fullpath up to its last separator
  std::optional<std::string> last_segment;  // what follows that separator
  QueryPairs query_pairs;                   // keys unique, first-appearance order
  QueryPairs plus_pairs;                    // keys that began with "+" or a space
  QueryPairs minus_pairs;                   // keys that began with "-"
  QueryPairs colon_pairs;                   // keys that began with ":"
  std::string base_url;                     // the URL without its query
  bool secure = false;
  bool verify = true;
  bool redirect = true;
  std::optional<bool> optional;
  std::optional<double> cto;
  std::optional<double> rto;
  std::optional<double> wait;
  std::optional<std::uint32_t> retry;
  std::optional<std::string> tz;
  std::optional<BodyFormat> format;  // none: the service's own default
  std::optional<OverflowMode> overflow;
};

struct ParseOptions {
  bool strict = false;          // checked host, numeric port
  bool lowercase_keys = false;  // query_pairs keys lower-cased and trimmed
};

struct UrlParts {
  std::optional<std::string_view> schema;
  std::optional<std::string_view> path;
  std::optional<std::string_view> query;
};

// The whole parse: the URL split up, then the general keys read from its query.
std::optional<ParsedUrl> parse_url(std::string_view text, ParseOptions options = {});
// The split alone, with every general option at its default.
std::optional<ParsedUrl> parse_url_core(std::string_view text, ParseOptions options = {});
// The schema, path and query captures of the URL pattern (views into `text`).
std::optional<UrlParts> match_url_parts(std::string_view text);
// After leading whitespace, 1 to 32 ASCII letters or digits followed by "://", lower-cased.
std::optional<std::string> url_schema(std::string_view text);

// The raw value of the query pair whose key equals `key` exactly.
std::optional<std::string_view> query_value(const ParsedUrl& url, std::string_view key);
// Absent for a missing or empty value, else the value percent-decoded.
std::optional<std::string> query_value_decoded(const ParsedUrl& url, std::string_view key);
// Absent for a missing or empty value, else text_to_int of it.
std::optional<std::int64_t> query_int(const ParsedUrl& url, std::string_view key);
// The raw value cut at blanks, ",", ";", "[" and "]": sorted, without duplicates, not decoded.
std::vector<std::string> query_list(const ParsedUrl& url, std::string_view key);

// Path-style lists: leading "/" dropped, cut at runs of blanks, ",", "\" and "/",
// each piece percent-decoded; order and duplicates kept.
std::vector<std::string> split_items(std::string_view text);

std::string normalize_url_path(std::string_view path, std::string_view url_text,
                               bool keep_encoded_slashes);
// The text cut before its first "/", "?" or "#"; the tail is "" when there is none.
std::pair<std::string_view, std::string_view> split_url_tail(std::string_view text);
// Replaces the value of an existing key in place, or appends the pair.
void set_query_pair(QueryPairs& pairs, std::string_view key, std::string_view value);

}  // namespace tidewing
