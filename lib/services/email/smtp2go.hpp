// SMTP2Go: the e-mail-send API with the key in the JSON body, one recipient per request or up
// to 100 in batch mode, custom headers passed on.
#pragma once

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

extern const ServiceDetails smtp2go_details;

class Smtp2Go : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> from_name;
  std::string from_addr;
  std::vector<std::pair<std::string, std::string>> targets;  // (name, address)
  std::vector<std::string> cc, bcc;
  RecipientList names;
  QueryPairs headers;
  bool batch = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<std::unique_ptr<NotifyService>> parse_smtp2go_url(const ParsedUrl& url);
PlanStep plan_smtp2go(const Smtp2Go& smtp2go, const PreparedMessage& message,
                      const SendContext& context);

}  // namespace tidewing::services
