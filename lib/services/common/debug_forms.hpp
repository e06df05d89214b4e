// Debug texts of the field types service objects share beyond DebugStruct's own: lists,
// optional numbers and optional secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"

namespace tidewing::services {

// ["a", "b"]
std::string debug_list(std::span<const std::string> items);
// [("a", "b"), ("c", "d")]: name and value pairs, address and name pairs.
std::string debug_pairs(std::span<const std::pair<std::string, std::string>> items);
// ["***", "***"]: one masked entry per secret item.
std::string debug_secret_list(std::size_t count);
// Some(3) or None
std::string debug_optional(std::optional<std::int64_t> number);
// Some("***") or None
std::string debug_optional(const std::optional<Secret>& secret);
// Some("text") or None, for static texts
std::string debug_optional(std::optional<std::string_view> text);

}  // namespace tidewing::services
