// Office 365: e-mail through the Microsoft Graph API as a registered application, with the
// client-credentials grant (organisation accounts) or the refresh-token grant (personal
// accounts); one message per recipient, large attachments uploaded to a draft in chunks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/email_list.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails office365_details;
extern const std::array<std::string_view, 88> OFFICE365_CONSUMER_DOMAINS;

struct Office365Config {
  bool personal = false;
  std::string source;
  std::optional<std::string> tenant;
  std::string client_id;
  Secret secret;
  bool save_sent = true;
  std::vector<std::pair<std::string, std::string>> targets;  // (name, address)
  std::vector<std::string> cc, bcc, reply_to;
  RecipientList names;
  std::optional<std::string> from_email;
  std::optional<std::string> from_name;
  bool source_is_object_id = false;
  std::size_t inline_max = 3145728;
};

class Office365 : public NotifyService {
 public:
  std::shared_ptr<const Office365Config> config;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<Office365> parse_office365_url(const ParsedUrl& url);

// Upload chunks are at most this long.
inline constexpr std::size_t kOffice365ChunkSize = 5242880;

}  // namespace tidewing::services
