// SMS Eagle: SMS (MMS with image attachments) through the JSON-RPC interface of an SMS Eagle
// gateway on the user's own network, to phone numbers, phone-book groups and contacts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails smseagle_details;

class SmsEagle : public NotifyService {
 public:
  std::string url;  // the JSON-RPC endpoint
  Secret token;
  std::int64_t priority = 0;
  bool batch = false;
  bool status = false;
  bool flash = false;
  bool test = false;
  std::vector<std::string> phones;
  std::vector<std::string> groups;
  std::vector<std::string> contacts;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SmsEagle> parse_smseagle_url(const ParsedUrl& url);
PlanStep handle_smseagle_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
