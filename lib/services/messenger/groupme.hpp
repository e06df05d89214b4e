// GroupMe: a bot post into a group; with an access token, image attachments are first
// uploaded to the GroupMe image service, one after another, and posted by their URLs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails groupme_details;

inline constexpr std::string_view kGroupMeApiBase = "https://api.groupme.com";
inline constexpr std::string_view kGroupMeImageBase = "https://image.groupme.com";

class GroupMe : public NotifyService {
 public:
  Secret bot_id;
  std::optional<Secret> token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<GroupMe> parse_groupme_url(const ParsedUrl& url);
// The error text of a failed upload or post; "" for statuses without one.
std::string_view groupme_status_text(std::uint16_t status);

}  // namespace tidewing::services
