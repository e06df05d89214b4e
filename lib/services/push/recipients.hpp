// Recipient lists of the push kinds that trigger workflows or address many ids: gathering
// them from a service URL, and cutting them into the batches one request carries; and the
// URL parts the workflow platforms (Novu, Knock, Courier) read alike.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/registry.hpp"

namespace tidewing {
struct ParsedUrl;
}

namespace tidewing::services {

// A run of consecutive entries and the index of its first entry in the whole list.
template <class T>
struct Chunk {
  std::size_t first = 0;
  std::span<const T> items;
};

// `items` cut into consecutive chunks of `size` entries (the last may be shorter); none for
// an empty list. `size` 0 counts as 1.
template <class T>
std::vector<Chunk<T>> chunks_of(std::span<const T> items, std::size_t size) {
  if (size == 0) size = 1;
  std::vector<Chunk<T>> out;
  out.reserve((items.size() + size - 1) / size);
  for (std::size_t first = 0; first < items.size(); first += size)
    out.push_back({first, items.subspan(first, std::min(size, items.size() - first))});
  return out;
}

// The given path items, then the items of the URL's `to` (percent-decoded, split on white
// space, ",", ";", "[" and "]", distinct, in byte order); repeats dropped, the first kept.
std::vector<std::string> url_recipients(const ParsedUrl& url,
                                        std::span<const std::string> path_items);

// The texts joined by ", ": the label of a batch.
std::string batch_label(std::span<const std::string> texts);

// How a workflow platform writes one recipient that classify_recipient sorted: the members of
// an e-mail address, a phone number and an id. Where `contacts_are_ids` (Novu, Knock), an
// address or number also stands as the id and a plain id goes as its bare text; otherwise
// (Courier) an address or number stands alone and a plain id is an object of `id_key`.
struct RecipientMembers {
  std::string_view id_key, email_key, phone_key;
  bool contacts_are_ids = true;
};
nlohmann::json recipient_json(const std::string& text, const RecipientMembers& members);

// The query row of a workflow platform's "+" keys: request headers sent after the kind's own
// (same names replaced); read with `decode_pairs(url.plus_pairs)`.
inline constexpr ArgSpec kPlatformHeaderRow = {
    .key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"};

// The token row of a workflow platform's API key, in the host position.
inline constexpr ArgSpec kPlatformApiKeyRow = {
    .key = "api_key", .name = "API Key", .type = ArgType::String, .required = true, .secret = true};

// The query row of a workflow platform's own API host, `default_host` when not given.
constexpr ArgSpec platform_host_row(std::string_view default_host) {
  return {.key = "host",
          .name = "API Host",
          .type = ArgType::String,
          .default_value = default_host,
          .note = "`host[:port][/path]` or a full `http(s)://` URL"};
}

// The key or token a workflow platform takes in the host position, percent-decoded; none when
// it is empty or holds white space or "/".
std::optional<std::string> url_host_key(const ParsedUrl& url);

// The API base a workflow platform posts to: the URL's `host` value (`host[:port][/path]` or a
// full http(s) URL, see `api_host_check`) or `default_base`; for a value that names no host,
// the kind's error "an invalid <name> host was specified".
Result<std::string> url_api_base(const ServiceDetails& details, const ParsedUrl& url,
                                 std::string_view default_base);

// What a workflow trigger URL (`{api_key}/{workflow}/{targets}`) names: the key in the host
// position, the workflow as the first path item and the recipients (`url_recipients` of the
// items after it).
struct WorkflowAddress {
  Secret api_key;
  std::string workflow;
  std::vector<std::string> labels;
};
// Fails with the kind's "an invalid <name> API key was specified", "no <name> <workflow_word>
// was specified" or "no <name> <recipients_word> were specified".
Result<WorkflowAddress> parse_workflow_address(const ServiceDetails& details, const ParsedUrl& url,
                                               std::string_view workflow_word,
                                               std::string_view recipients_word);

}  // namespace tidewing::services
