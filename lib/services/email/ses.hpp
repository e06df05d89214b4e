// AWS Simple Email Service: one MIME message per To recipient, written here and handed to
// SES with SendRawEmail, each call a form POST signed with AWS Signature Version 4.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/aws.hpp"

namespace tidewing::services {

extern const ServiceDetails ses_details;

class Ses : public NotifyService {
 public:
  using Mailbox = std::pair<std::string, std::string>;  // (display name, address)

  AwsAccount account;
  std::string from_addr;
  std::optional<std::string> from_name;
  std::optional<Mailbox> reply_to;
  std::vector<Mailbox> targets;
  std::vector<std::string> cc;   // unique, sorted
  std::vector<std::string> bcc;  // unique, sorted
  std::map<std::string, std::string> names;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Ses> parse_ses_url(const ParsedUrl& url);

}  // namespace tidewing::services
