// Lists of targets taken from one service URL: phone numbers, ids, call signs and further
// service URLs, written with separators or back to back. The builders never fail and never
// log: an item that does not validate is returned with its failed check or dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/checks.hpp"

namespace tidewing {

struct ParsedUrl;
class Regex;

// The fixed patterns that the list builders and some service constructors share.
enum class ListPattern {
  PhoneItemPrefixed,
  PhoneStartPrefixed,
  PhoneItem,
  PhoneStart,
  UrlItem,
  UrlStart,
  CallsignItem,
  CallsignStart,
  BracketRun,     // "[\[\];,]+"
  Uuid4,          // a version-4 UUID at the start of a text
  EmailListItem,  // one address of an e-mail list, with or without a display name
};
const Regex& list_pattern(ListPattern which);

// Whether the fixed patterns' "\s" takes the character at `at`; its length in `len`.
bool pattern_space_at(std::string_view text, std::size_t at, std::size_t& len);
// The length of the character at `at` when the fixed patterns' caseless "[a-z]" takes it (the
// Kelvin sign and the long s fold to letters), else 0.
std::size_t pattern_letter_at(std::string_view text, std::size_t at);

// Cut at every Unicode whitespace character, ",", ";", "[" and "]"; empty pieces dropped.
std::vector<std::string> split_plain(std::string_view text);
// Every text cut as split_plain does; the distinct pieces in ascending byte order.
std::vector<std::string> unique_items(std::span<const std::string> texts);
// unique_items of one text; an absent text gives no items.
std::vector<std::string> unique_items_of_text(std::optional<std::string_view> text);

// Cuts `text` into segments that match `item` and are followed by the end of the text, one
// line feed, or a rest that `start` matches: the longest such segment within `byte_limit`
// bytes (the shortest when `shortest_first`); where none fits, one character is skipped.
std::vector<std::string> split_list(std::string_view text, const Regex& item, const Regex& start,
                                    bool shortest_first, std::optional<std::size_t> byte_limit);
// As split_list, but a rest holding only whitespace counts as the end of the text.
std::vector<std::string> split_list_variant(std::string_view text, const Regex& item,
                                            const Regex& start, bool shortest_first,
                                            std::optional<std::size_t> byte_limit);

// Phone numbers written with or without separators ("+15551234567+15559876543"); a text that
// cannot be segmented gives its plain pieces. Empty texts are skipped.
std::vector<std::string> split_phone_list(std::span<const std::string> texts, bool allow_prefix);
std::vector<std::string> split_phone_text(std::span<const std::string_view> texts,
                                          bool allow_prefix);

using PhoneTarget = std::pair<std::string, std::optional<PhoneNumber>>;

// Each item with its check (minimum 10 digits); invalid items are kept for the service to name.
std::vector<PhoneTarget> phone_targets(std::span<const std::string> texts);
std::vector<PhoneTarget> phone_targets_core(std::span<const std::string> texts, bool allow_prefix);
// The digits of every valid target.
std::vector<std::string> phone_target_digits(std::span<const PhoneTarget> targets);
// Every valid item as its digits, with "+" in front when the item was written with one.
std::vector<std::string> phone_target_dialable(std::span<const std::string> items);

// The phone list of the query key `to`.
std::vector<std::string> to_targets(const ParsedUrl& url);

struct PhoneFromTo {
  std::string sender;                // the sender's digits
  std::vector<std::string> targets;  // the digits of every valid target
};
// Sender from `from` or the host, targets from the host, the path and `to`; none when the
// sender is no phone number. Without any target the sender is its own target.
std::optional<PhoneFromTo> phone_from_to(const ParsedUrl& url);

// Service URLs written one after another, with or without separators.
std::vector<std::string> split_urls(std::span<const std::string> texts);

// Call-sign lists: each present text segmented into call signs, or kept whole.
std::vector<std::string> split_target_items(std::span<const std::optional<std::string>> items);

// Appends `text` unless an equal text is already in `list`.
void push_unique(std::vector<std::string>& list, std::string_view text);

enum class RecipientKind { Plain = 0, Email = 1, Phone = 2 };
std::string_view recipient_kind_name(RecipientKind kind);  // "plain", "email", "phone"
// An e-mail address (its full form), a phone number written with "+" ("+" and its digits), or
// the text as it is.
std::pair<RecipientKind, std::string> classify_recipient(std::string_view text);

bool recipient_is_new(std::string_view text, std::span<const std::string> other,
                      std::string_view address);
bool differs_from_address(std::string_view text, std::string_view address);

}  // namespace tidewing
