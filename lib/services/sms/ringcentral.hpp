// RingCentral: an SMS per target, or an MMS when the notification carries attachments, after an
// OAuth login (password or JWT grant) whose access token is kept in memory for its lifetime
// and revoked when the delivery ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/attachment.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails ringcentral_details;

// The RingCentral platform API (production), and the host of the sandbox retired on 2025-01-01.
inline constexpr std::string_view kRingCentralApiBase = "https://platform.ringcentral.com/restapi";
inline constexpr std::string_view kRingCentralSandboxHost = "platform.devtest.ringcentral.com";

class RingCentral : public NotifyService {
 public:
  bool jwt = false;
  std::string client_id;
  Secret client_secret;
  Secret token;                      // the password (basic mode) or the JWT credential
  std::string source;                // digits, no "+"
  std::vector<std::string> targets;  // digits, no "+"

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
  std::optional<PlanStep> teardown_request(const SendContext& context) const override;
};

Result<RingCentral> parse_ringcentral_url(const ParsedUrl& url);
ServiceIdentity ringcentral_identity_parts(const RingCentral& service);
std::optional<PlanStep> ringcentral_teardown_request(const RingCentral& service,
                                                     const SendContext& context);

// POST {base}/oauth/{path} with the client's Basic authorisation.
OutgoingRequest ringcentral_oauth_request(const RingCentral& service, std::string_view path,
                                          std::string_view user_agent);
// One "send" request per target (or to the sender itself without targets).
PlanStep ringcentral_send_steps(const RingCentral& service, std::string_view access_token,
                                std::string_view body, std::span<const Attachment> attachments,
                                std::string_view user_agent, const EnvHandle& env);

}  // namespace tidewing::services
