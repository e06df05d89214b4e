// LaMetric: the notification on a LaMetric Time clock, either through the device's local
// notification API (device mode, with its API key) or through the vendor's developer cloud,
// which pushes the text to an indicator app (cloud mode, with the app's access token).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails lametric_details;

// The host of the LaMetric developer cloud.
inline constexpr std::string_view kLametricCloudHost = "developer.lametric.com";

struct LametricDevice {
  std::string url;  // the local notification endpoint
  std::string user;
  Secret password;  // the device API key
};
struct LametricCloud {
  std::string app_id;
  std::string app_ver;
  Secret token;
};
using LametricMode = std::variant<LametricDevice, LametricCloud>;

class Lametric : public NotifyService {
 public:
  LametricMode mode;
  std::string priority = "info";
  std::optional<std::string> icon;
  std::string icon_type = "none";
  std::int64_t cycles = 1;
  std::optional<std::pair<std::string_view, std::string_view>> sound;  // (category, id)

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// The vendor's widget-update URL as a service URL.
std::optional<std::string> parse_lametric_native_url(std::string_view text);
Result<Lametric> parse_lametric_url(const ParsedUrl& url);
// The (category, id) of the first sound row, in table order, one of whose names begins with
// `text`.
std::optional<std::pair<std::string_view, std::string_view>> lametric_sound(std::string_view text);

}  // namespace tidewing::services
