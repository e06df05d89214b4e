// The webhook modes of a Matrix URL: one JSON POST to a Matrix-style or Slack-style hook of a
// self-hosted bridge, to the public t2bot webhook service, or to a Hookshot bridge. No sign-in,
// no rooms, no state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "services/matrix/mod.hpp"

namespace tidewing::services::matrix {

// The webhook request of one send in a webhook mode; API mode runs the client chain instead.
PlanStep matrix_webhook_plan(const Config& config, const PreparedMessage& message,
                             const SendContext& context);

// The URL a webhook mode posts to (empty for API mode and an unset mode).
std::string matrix_webhook_url(const Config& config);
std::string webhook_token(const Config& config);
std::string webhook_display_name(const Config& config, const SendContext& context);
nlohmann::json matrix_webhook_payload(const Config& config, const PreparedMessage& message,
                                      const SendContext& context);
std::string webhook_html_text(const PreparedMessage& message);
Result<std::string> slack_escape(std::string_view text);

}  // namespace tidewing::services::matrix
