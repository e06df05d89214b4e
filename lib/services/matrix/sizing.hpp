// How many body characters fit in one Matrix room event. A room event carries the body
// JSON-escaped, twice when it has markup, and in encrypted rooms encrypted, base64-encoded and
// wrapped; the body limit is the largest count of characters that keeps the event within
// 61,536 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/format.hpp"
#include "core/store.hpp"

namespace tidewing::services::matrix {

struct Config;

inline constexpr std::uint64_t kEventBudget = 61'536;
inline constexpr std::uint64_t kEventAllowance = 200;
inline constexpr std::uint64_t kEscapedSearchMax = 985'600;
inline constexpr std::size_t kSizingTitleLimit = 250;
inline constexpr std::uint64_t kDeviceIdAllowance = 512;

struct SizingContext {
  std::string title;  // trimmed, at most 250 characters
  bool html = false;
  bool e2ee = false;
  std::optional<std::string> device_id;
  std::uint64_t title_overhead = 0;
};

// Bytes the character takes inside a JSON string: 1 to 6.
constexpr unsigned json_escaped_char_len(char32_t c) {
  switch (c) {
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 34:
    case 92:
      return 2;
    default:
      break;
  }
  if (c < 32) return 6;
  if (c < 128) return 1;
  if (c < 2048) return 2;
  if (c < 65536) return 3;
  return 4;
}
std::uint64_t json_escaped_len(std::string_view text);

// The context of one message; the device id is read from `store` ("device_id").
SizingContext sizing_context(const Config& config, std::string_view title, BodyFormat format,
                             const StoreHandle& store);
SizingContext make_sizing_context(std::string_view title, bool html, bool e2ee,
                                  std::optional<std::string> device_id);

// The estimated size of the event with an escaped body of `n` bytes.
std::uint64_t matrix_size_budget(const SizingContext& context, std::uint64_t n);
// The largest escaped body length whose event stays within the budget.
std::uint64_t matrix_escaped_budget(const SizingContext& context);
// The body limit in characters for `body` (at least 1).
std::size_t matrix_body_limit(const SizingContext& context, std::string_view body);

}  // namespace tidewing::services::matrix
