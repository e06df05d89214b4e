// YouLMK: one JSON post, with an account token (bearer) or a personal key (in the path).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails youlmk_details;

inline constexpr std::string_view kYoulmkHost = "youlmk.com";
// Account tokens and personal keys begin with these prefixes (any case).
inline constexpr std::string_view kYoulmkTokenPrefix = "ylm_";
inline constexpr std::string_view kYoulmkKeyPrefix = "k_";

class YouLmk : public NotifyService {
 public:
  Secret token;
  std::optional<std::string> priority;      // used for every type when set
  std::array<std::string, 4> priority_map;  // info, success, warning, failure
  std::optional<std::string> link;
  std::optional<std::string> url_label;  // at most 24 characters
  std::optional<std::string> group;
  bool include_image = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<YouLmk> parse_youlmk_url(const ParsedUrl& url);
std::optional<std::string> parse_youlmk_native_url(std::string_view text);
// The priority word a text names ("n" normal, "crit" critical), or none.
std::optional<std::string_view> youlmk_priority_word(std::string_view text);

}  // namespace tidewing::services
