// Dot.: the notification on a Dot. e-ink display through the vendor's open device API, as
// text (title, message and extras) and, when an image is given or attached, as a picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails dot_details;

// The host of the Dot. open device API.
inline constexpr std::string_view kDotApiHost = "dot.mindreset.tech";

class Dot : public NotifyService {
 public:
  std::optional<Secret> apikey;
  std::optional<std::string> device_id;
  bool image_mode = false;
  bool refresh_now = true;
  std::optional<std::string> signature;
  std::optional<std::string> icon;
  std::optional<std::string> image_data;  // base64
  std::optional<std::string> link;
  std::optional<std::int64_t> border;
  std::optional<std::string> dither_type;
  std::optional<std::string> dither_kernel;
  std::optional<std::string> task_key;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Dot> parse_dot_url(const ParsedUrl& url);

}  // namespace tidewing::services
