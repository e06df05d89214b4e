// The four notification types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tidewing {

enum class NotifyType : std::uint8_t { Info = 0, Success = 1, Warning = 2, Failure = 3 };

// "info", "success", "warning", "failure" after trimming and ASCII lower-casing; else none.
std::optional<NotifyType> notify_type_from_text(std::string_view text);
std::string_view notify_type_name(NotifyType type);

}  // namespace tidewing
