/*
 * Parses unsigned 64-bit integers in bases 2 to 36, accepting digits alone: a sign, blank or "0x"
 * prefix in base 16 yields none.
 */
#include "http/machine.hpp"

namespace tidewing {

std::optional<std::uint64_t> parse_radix_int(std::string_view text, unsigned radix) {
  if (text.empty() || radix < 2 || radix > 36) return std::nullopt;
  auto digit = [radix](char c) -> int {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
  };
  for (char c : text)
    if (digit(c) < 0) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t next;
    // Both steps are checked, so a value above 64 bits gives none instead of wrapping.
    if (__builtin_mul_overflow(value, radix, &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(digit(c)), &next))
      return std::nullopt;
    value = next;
  }
  return value;
}

}  // namespace tidewing
