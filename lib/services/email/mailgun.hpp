// Mailgun: the messages API of the sending domain, one form (or multipart, with attachments)
// POST per recipient or per batch of up to 2000, with "h:" headers and "v:" variables.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/email_list.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails mailgun_details;

struct MailgunFromName {
  enum class Kind : std::uint8_t { Name, AppId, None };
  Kind kind = Kind::AppId;
  std::string text;
};

class Mailgun : public NotifyService {
 public:
  Secret apikey;
  std::string host;
  std::string api;  // https://{host}/v3/
  MailgunFromName from_name;
  std::string from_email;
  std::vector<std::pair<std::string, std::string>> targets;  // (name, address)
  std::vector<std::string> cc, bcc;
  RecipientList names;
  QueryPairs headers;
  QueryPairs tokens;
  bool batch = false;
  bool skip_verification = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Mailgun> parse_mailgun_url(const ParsedUrl& url);

}  // namespace tidewing::services
