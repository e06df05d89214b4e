// Ryver: one JSON post to an organisation's incoming webhook, in Ryver or Slack escaping.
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

extern const ServiceDetails ryver_details;

inline constexpr std::string_view kRyverHomePage = "https://ryver.com/";
// Joined behind the organisation to form the host that build_plan posts to.
inline constexpr std::string_view kRyverDomain = "ryver.com";

enum class RyverMode : std::uint8_t { Ryver, Slack };

class Ryver : public NotifyService {
 public:
  std::string organization;
  Secret token;
  // Shown as the sender's name; null is sent when unset.
  std::optional<std::string> user;
  // Decides whether build_plan escapes title and body.
  RyverMode mode = RyverMode::Ryver;
  // Replaced by the URL's "image" flag in parse_ryver_url; this default holds only for a record
  // made directly.
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Ryver> parse_ryver_url(const ParsedUrl& url);
std::optional<std::string> parse_ryver_native_url(std::string_view text);

}  // namespace tidewing::services
