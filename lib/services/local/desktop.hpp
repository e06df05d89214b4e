// The desktop notifiers' shared planner: the freedesktop Notify call over the session bus,
// with the notification icon kept as a file in the user's cache directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::services {

using ScreenPosition = std::pair<std::int64_t, std::int64_t>;

struct DesktopNotification {
  std::optional<ScreenPosition> xy;
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<AssetImage> image;
  std::int32_t expire_timeout = 0;
  std::uint8_t urgency = 1;
};

inline constexpr std::string_view kDesktopUrgencyValues[] = {"0", "1", "2"};
inline constexpr std::string_view kDesktopUrgencyAliases[] = {"priority"};

// The query parameters: image, urgency (alias priority), x and y; Gnome takes the first two.
inline constexpr ArgSpec kDesktopParams[] = {
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "urgency",
     .name = "Urgency",
     .type = ArgType::Choice,
     .default_value = "1",
     .values = kDesktopUrgencyValues,
     .aliases = kDesktopUrgencyAliases},
    {.key = "x", .name = "X-Axis", .type = ArgType::Int, .min = 0},
    {.key = "y", .name = "Y-Axis", .type = ArgType::Int, .min = 0},
};
inline constexpr std::span<const ArgSpec> kDesktopParamsNoPosition{kDesktopParams, 2};

// `urgency`, else `priority`, by the word table; 1 when absent or unmatched.
std::uint8_t parse_dbus_urgency(const ParsedUrl& url);
// Both of x and y as integers, or neither.
Result<std::optional<ScreenPosition>> parse_dbus_xy(const ParsedUrl& url,
                                                    const ServiceDetails& details);

// The icon step and the Notify exchange, in sequence.
PlanStep plan_desktop_notification(DesktopNotification request, const Env& env);

// The icon step's continuations: write the icon when the file does not hold its bytes; a
// failed write only warns.
PlanStep on_icon_read(std::string icon_path, std::shared_ptr<const std::string> bytes,
                      Result<FileOutcome> read);
PlanStep on_icon_written(std::string icon_path, Result<FileOutcome> written);

}  // namespace tidewing::services
