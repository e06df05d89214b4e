// SendGrid: one mail-send request per recipient, with one personalisation holding the
// recipient and its copies, and optionally a dynamic template.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails sendgrid_details;

class SendGrid : public NotifyService {
 public:
  Secret apikey;
  std::string from_email;
  std::vector<std::string> targets;
  std::vector<std::string> cc, bcc;
  QueryPairs template_data;
  std::optional<std::string> template_id;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SendGrid> parse_sendgrid_url(const ParsedUrl& url);

}  // namespace tidewing::services
