// Power Automate and the Teams Workflows app: one POST of an Adaptive Card, or of the user's
// JSON template, to the HTTP trigger of a flow.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/chat.hpp"

namespace tidewing::services {

extern const ServiceDetails workflows_details;

inline constexpr std::string_view kWorkflowsHomePage =
    "https://www.microsoft.com/power-platform/products/power-automate";
inline constexpr std::string_view kAdaptiveCardSchema =
    "http://adaptivecards.io/schemas/adaptive-card.json";

class Workflows : public NotifyService {
 public:
  std::string host;
  std::optional<std::uint16_t> port;
  Secret workflow;
  Secret signature;
  bool include_image = true;
  bool power_automate = false;
  std::optional<std::string> routing_id;
  bool wrap = true;
  std::string api_version;
  std::optional<TemplateSource> template_source;
  TemplateTokens tokens;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
  std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const override;
};

Result<Workflows> parse_workflows_url(const ParsedUrl& url);
std::optional<std::string> parse_workflows_native_url(std::string_view text);
// The default message: one Adaptive Card 1.4 with the image, title, body and mentions.
nlohmann::json build_adaptive_card(const Workflows& workflows, const PreparedMessage& message,
                                   const std::optional<std::string>& image_url);
// The trigger URL with its query.
std::string workflows_request_url(const Workflows& workflows);

}  // namespace tidewing::services
