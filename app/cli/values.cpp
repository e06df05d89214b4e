/*
 * Turns option text into numbers or into the reason it was refused. The three readers share one
 * digit scanner, read_digits, which knows neither signs nor blanks; each reader deals with those
 * first, as far as it admits them. A sign left over, as in "+-5", therefore reaches the scanner
 * and is refused.
 */
#include "cli/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/utf8.hpp"

namespace tidewing::app {

namespace {

// Digits only (no sign, no blanks), fitting T.
template <class T>
bool read_digits(std::string_view digits, T& out) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::expected<std::int64_t, std::string> read_prune_days(std::string_view text) {
  const std::string_view t = utf8::trim_ascii(text);
  if (t.empty()) return 30;
  const bool negative = t.front() == '-';
  std::string_view digits = (t.front() == '+' || negative) ? t.substr(1) : t;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: up to 9223372036854775808 after "-", up to
  // 9223372036854775807 otherwise. Digits beyond even 64 unsigned bits already fail in
  // read_digits.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (!read_digits(digits, magnitude) || magnitude > limit)
    return std::unexpected(fmt::format("{} is not a number", text));
  // Cast and then negated, a magnitude of 2^63 would overflow, so the minimum is returned
  // directly.
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
  return std::int64_t(magnitude);
}

std::expected<std::uint64_t, std::string> read_uid_length(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  if (!read_digits(digits, value))
    return std::unexpected(fmt::format("'{}' is not an unsigned 64-bit number", text));
  return value;
}

std::expected<std::uint32_t, std::string> read_recursion_depth(std::string_view text) {
  std::uint32_t value = 0;
  if (!read_digits(text, value))
    return std::unexpected(fmt::format("'{}' is not a number from 0 to 4294967295", text));
  return value;
}

}  // namespace tidewing::app
